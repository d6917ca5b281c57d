// What the engine's own tests ask of fuel and limits, tried on V8 with instrument_fuel.py's
// metering: prints each finding rather than asserting, since this is a measurement.
//
//   node checks.mjs [work dir]
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const work = process.argv[2] ?? mkdtempSync(join(tmpdir(), "policy-v8-"));

function load(name, text, mode = "blocks") {
  writeFileSync(join(work, `${name}.wat`), text);
  execFileSync("wat2wasm", [join(work, `${name}.wat`), "-o", join(work, `${name}.wasm`)]);
  execFileSync("python3", [join(here, "instrument_fuel.py"), mode, join(work, `${name}.wasm`), join(work, `${name}.${mode}.wasm`)]);
  return new WebAssembly.Module(readFileSync(join(work, `${name}.${mode}.wasm`)));
}

// Calls `name` on a fresh instance with `fuel`; returns the result or the error text, the fuel
// used and the time taken.
function call(module, name, args, fuel = 50_000_000n) {
  const t0 = process.hrtime.bigint();
  const instance = new WebAssembly.Instance(module, {});
  const f = instance.exports.fuel;
  if (f) f.value = fuel;
  let result;
  try {
    if (instance.exports["\0start"]) instance.exports["\0start"]();
    result = instance.exports[name](...args);
  } catch (e) {
    result = f && f.value < 0n ? "trap: out of fuel" : `${e.constructor.name}: ${e.message}`;
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { result, used: f ? fuel - f.value : 0n, ms };
}

const counting = load(
  "counting",
  `(module
  (func (export "spin") (param $n i32) (result i32) (local $i i32)
    (block $done
      (loop $again
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $again)))
    (local.get $i)))`,
);
const used = [1000, 2000, 3000].map((n) => call(counting, "spin", [n]).used);
console.log(`fuel per 1000 iterations of the nine-instruction loop: ${used[1] - used[0]}, ${used[2] - used[1]} (wabt: 9000, 9000)`);
const cost = call(counting, "spin", [12345]).used;
console.log(
  `spin(12345) costs ${cost}: with exactly that ${JSON.stringify(call(counting, "spin", [12345], cost).result)},` +
    ` one unit short ${JSON.stringify(call(counting, "spin", [12345], cost - 1n).result)}`,
);

for (const mode of ["blocks", "loops"]) {
  const forever = load(`forever_${mode}`, `(module (func (export "forever") (result i32) (loop $l (br $l)) (i32.const 0)))`, mode);
  const run = call(forever, "forever", []);
  console.log(`an endless loop (${mode} metering) ends with ${JSON.stringify(run.result)} after ${run.ms.toFixed(1)} ms`);
}

const start = load("start", `(module (func $forever (loop $l (br $l))) (func (export "f") (result i32) (i32.const 1)) (start $forever))`);
console.log(`an endless start function on 1,000,000 units: ${JSON.stringify(call(start, "f", [], 1_000_000n).result)}`);

const grow = load("grow", `(module (memory 1) (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0))))`, "none");
{
  const instance = new WebAssembly.Instance(grow, {});
  console.log(
    `memory.grow to 512 pages (32 MiB) yields ${instance.exports.grow(511)}, one page more ${instance.exports.grow(1)}`,
  );
}

const traps = load(
  "traps",
  `(module (memory 1)
  (func (export "unreachable") (result i32) unreachable)
  (func (export "load") (result i32) (i32.load (i32.const 70000)))
  (func (export "divide") (param i32) (result i32) (i32.div_s (i32.const 1) (local.get 0)))
  (func $down (export "down") (param i32) (result i32) (call $down (local.get 0))))`,
);
for (const [name, args] of [["unreachable", []], ["load", []], ["divide", [0]], ["down", [0]]]) {
  console.log(`${name}: ${JSON.stringify(call(traps, name, args).result)}`);
}

// A load that traps before the rest of its block: with fuel for the instructions up to the
// load and not for the whole block, wabt reports the load's trap.
for (const mode of ["blocks", "exact"]) {
  const late = load(`late_${mode}`, `(module (memory 1) (func (export "late") (result i32) (i32.add (i32.load (i32.const 70000)) (i32.const 1))))`, mode);
  console.log(`a trapping load with fuel for the two instructions up to it (${mode}): ${JSON.stringify(call(late, "late", [], 2n).result)} (wabt: the load's trap)`);
}
