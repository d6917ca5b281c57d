// One policy run as the daemon makes it, on V8: a fresh instance of the compiled module, the
// fuel set, alloc, the copy of the input and check; the input is the chat request of
// bench/policy_bench.cpp. Timed per run: the instantiation, the rest (alloc, copy, check) and
// the whole; printed as median, p99 and min over many runs after a warm-up.
//
//   node [--liftoff-only | --no-liftoff] bench.mjs OUT_DIR [runs] [policies] [variants]
//
// policies: bytewise,wordwise; variants: METERING[.pooled], METERING none, loops or blocks.
//
// OUT_DIR holds the modules of make_modules.py and their instrumented forms of
// instrument_fuel.py (see run.sh).
import { readFileSync } from "node:fs";
import { join } from "node:path";

const FUEL = 50_000_000n;

// The same bytes as policy_input() of bench/policy_bench.cpp.
function policyInput(size) {
  const head = '{"agent":"coder","request":{"messages":[{"role":"user","content":"';
  const tail = '"}],"temperature":0.2,"model":"gpt-4o"}}';
  const words = "Please review this function and explain what it returns. ";
  let text = head;
  while (text.length + tail.length < size) text += words[text.length % words.length];
  return new TextEncoder().encode(text + tail);
}

// Memories for the modules that import theirs (instrument_fuel.py --import-memory): one that
// has not grown is zeroed after its run and handed to the next one, so that a run sees the
// same fresh memory as with its own; one that grew is dropped.
const PAGE = 65536;
const pool = [];
function takeMemory() {
  return pool.pop() ?? new WebAssembly.Memory({ initial: 1, maximum: 512 });
}
function giveBack(memory) {
  if (memory.buffer.byteLength !== PAGE) return;
  new Uint8Array(memory.buffer).fill(0);
  pool.push(memory);
}

// Returns the outcome ({code} or {error}), the fuel used, and the phase times in ns; the
// return of a pooled memory counts to the run.
function runPolicy(module, input, metered, fuel = FUEL, pooled = false) {
  const t0 = process.hrtime.bigint();
  const own = pooled ? takeMemory() : null;
  const instance = new WebAssembly.Instance(module, pooled ? { env: { memory: own } } : {});
  const t1 = process.hrtime.bigint();
  const { alloc, check, memory } = instance.exports;
  if (metered) instance.exports.fuel.value = fuel;
  let outcome;
  try {
    const ptr = alloc(input.length);
    if (ptr < 0) throw new Error("alloc returned a negative pointer");
    if (ptr + input.length > memory.buffer.byteLength) throw new Error("alloc returned a buffer outside memory");
    new Uint8Array(memory.buffer, ptr, input.length).set(input);
    outcome = { code: check(ptr, input.length) };
  } catch (e) {
    const outOfFuel = metered && instance.exports.fuel.value < 0n;
    outcome = { error: outOfFuel ? "trap: out of fuel" : String(e.message) };
  }
  if (pooled) giveBack(own);
  const t2 = process.hrtime.bigint();
  const used = metered ? fuel - instance.exports.fuel.value : 0n;
  return { outcome, used, instantiate: Number(t1 - t0), run: Number(t2 - t1), total: Number(t2 - t0) };
}

function stats(values) {
  const sorted = Float64Array.from(values).sort();
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] / 1000;
  return { median: at(0.5), p99: at(0.99), min: sorted[0] / 1000 };
}

const dir = process.argv[2];
const runs = Number(process.argv[3] ?? 20000);
const tier = process.execArgv.join(" ") || "default (Liftoff, then TurboFan when hot)";
console.log(`# node ${process.version}, V8 ${process.versions.v8}, flags: ${tier}, ${runs} runs each`);
console.log("policy    variant       size   compile_us | inst_med inst_p99 | run_med run_p99 run_min | all_med all_p99 all_min | fuel");

for (const policy of (process.argv[4] ?? "bytewise,wordwise").split(",")) {
  for (const variant of (process.argv[5] ?? "none,blocks,none.pooled,loops.pooled,blocks.pooled,exact.pooled").split(",")) {
    const [metering, memory] = variant.split(".");
    const pooled = memory === "pooled";
    const file = `${policy}.${variant}.wasm`;
    const bytes = readFileSync(join(dir, file));
    const c0 = process.hrtime.bigint();
    const module = new WebAssembly.Module(bytes);
    const compileUs = Number(process.hrtime.bigint() - c0) / 1000;
    const metered = metering !== "none";
    for (const size of [128, 4096]) {
      const input = policyInput(size);
      const first = runPolicy(module, input, metered, FUEL, pooled);
      if (first.outcome.code !== 0) throw new Error(`${file} does not allow the request: ${JSON.stringify(first.outcome)}`);
      // Exact fuel: the run passes on what it used and traps one unit short.
      if (metered) {
        const exact = runPolicy(module, input, true, first.used, pooled);
        const short = runPolicy(module, input, true, first.used - 1n, pooled);
        if (exact.outcome.code !== 0 || short.outcome.error !== "trap: out of fuel") {
          throw new Error(`${file}: fuel is not exact: ${JSON.stringify([exact.outcome, short.outcome])}`);
        }
      }
      for (let i = 0; i < Math.min(runs, 5000); ++i) runPolicy(module, input, metered, FUEL, pooled);
      const inst = [], run = [], total = [];
      for (let i = 0; i < runs; ++i) {
        const r = runPolicy(module, input, metered, FUEL, pooled);
        inst.push(r.instantiate);
        run.push(r.run);
        total.push(r.total);
      }
      const [a, b, c] = [stats(inst), stats(run), stats(total)];
      const f = (x) => x.toFixed(1).padStart(7);
      console.log(
        `${policy.padEnd(9)} ${variant.padEnd(13)} ${String(size).padStart(5)} ${compileUs.toFixed(0).padStart(10)} |` +
          `${f(a.median)} ${f(a.p99)}  |${f(b.median)} ${f(b.p99)} ${f(b.min)} |${f(c.median)} ${f(c.p99)} ${f(c.min)} | ${first.used}`,
      );
    }
  }
}
