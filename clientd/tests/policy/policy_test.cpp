/*
 * Tests compiling, loading and running WebAssembly policy modules. compile_policy refuses any
 * import and makes a trial run. run_policy writes the input at the offset returned by the module's
 * alloc, then calls check; a nonzero i32 from check denies with that code, and zero passes.
 * Policies come from text-format modules built by policy_text, while untried skips the trial run
 * so failures at run time can be seen on their own. The tests pin fuel per run, the 32 MiB memory
 * limit, the i32 input length, the module size limit, the error wording and isolation between
 * concurrent runs of one Policy.
 */
#include "policy/policy.h"

#include <talvo/testing/temp_dir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace talvo::clientd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reinterprets the text's bytes as uint8 without copying; the span is valid only while text is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A policy module in the text format: one page of memory, `alloc` and `check` as given.
std::string policy_text(std::string_view check_body, std::string_view alloc_body = "(i32.const 16)",
                        std::string_view extra = "") {
  // extra goes before the functions so it can hold globals and a start function. The default alloc
  // returns 16, which puts the input at offset 16 of the single 65536-byte page.
  return fmt::format(R"((module
  (memory (export "memory") 1)
  {}
  (func (export "alloc") (param $len i32) (result i32) {})
  (func (export "check") (param $ptr i32) (param $len i32) (result i32) {})))",
                     extra, alloc_body, check_body);
}

// Expects compilation to succeed and reports the error chain when it does not.
Policy compile_ok(std::string_view text) {
  auto policy = compile_policy(bytes_of(text));
  EXPECT_TRUE(policy) << policy.error().chain_text();
  return std::move(policy).value();
}

std::string compile_error(std::string_view text) {
  auto policy = compile_policy(bytes_of(text));
  // Returns "loaded" on success so a test compares one string in either case.
  return policy ? std::string("loaded") : policy.error().chain_text();
}

// A policy built without the trial run, for modules that the trial run would refuse.
Policy untried(std::string_view text) {
  // Fuel metering is on so run_policy can still stop an endless check on a module built this way.
  const wasm::Engine engine{.fuel_metering = true};
  return Policy{engine, wasm::Module::compile(engine, bytes_of(text)).value()};
}

std::string run_error(const Policy& policy, std::string_view input) {
  auto outcome = run_policy(policy, bytes_of(input));
  // "ran" stands for success, so errors and success compare as strings.
  return outcome ? std::string("ran") : outcome.error().chain_text();
}

TEST(Policy, TheCodeThatCheckReturnsDecides) {
  const struct {
    std::int32_t code;
    PolicyOutcome outcome;
  } cases[] = {{7, {true, 7}}, {0, {false, 0}}, {-1, {true, -1}}};
  for (const auto& c : cases) {
    // The denying policies deny "{}" as well, and still load.
    const Policy policy = compile_ok(policy_text(fmt::format("(i32.const {})", c.code)));
    EXPECT_EQ(run_policy(policy, bytes_of(R"({"agent":"a","request":{}})")), c.outcome) << c.code;
  }
}

TEST(Policy, CheckSeesTheInputWhereAllocPutIt) {
  // Denies with the input's length when its last byte is '!', at whatever offset alloc chose.
  const Policy policy = compile_ok(policy_text(
      R"((if (result i32) (i32.eq (i32.load8_u (i32.sub (i32.add (local.get $ptr) (local.get $len)) (i32.const 1)))
                                 (i32.const 33))
           (then (local.get $len)) (else (i32.const 0))))",
      "(i32.sub (i32.const 65536) (local.get $len))"));
  // alloc returns 65536 - 6 = 65530 for "hello!", so the last byte sits at 65535; it is '!' (33),
  // and check denies with the length 6.
  EXPECT_EQ(run_policy(policy, bytes_of("hello!")), (PolicyOutcome{true, 6}));
  EXPECT_EQ(run_policy(policy, bytes_of("hello")), (PolicyOutcome{false, 0}));
}

TEST(Policy, EveryKindOfImportIsRefused) {
  // The memory-import case re-exports the imported memory, so the import is the only thing
  // separating each module from a valid policy.
  const std::string own_memory = R"((memory (export "memory") 1))";
  const struct {
    std::string import, memory;
  } cases[] = {
      {R"((import "env" "f" (func)))", own_memory},
      {R"((import "env" "m" (memory 1)))", R"((export "memory" (memory 0)))"},
      {R"((import "env" "t" (table 1 funcref)))", own_memory},
      {R"((import "env" "g" (global i32)))", own_memory},
  };
  for (const auto& c : cases) {
    // The policy would otherwise be valid; the import alone is refused.
    const std::string text = fmt::format(R"((module {} {}
      (func (export "alloc") (param i32) (result i32) (i32.const 0))
      (func (export "check") (param i32 i32) (result i32) (i32.const 0))))",
                                         c.import, c.memory);
    EXPECT_EQ(compile_error(text), "policy modules may not import anything") << c.import;
  }
}

TEST(Policy, MissingOrMistypedExportsFailTheTrialRun) {
  // Each module lacks or mistypes exactly one export, and the trial-run error names that export.
  EXPECT_EQ(compile_error(R"((module
    (func (export "alloc") (param i32) (result i32) (i32.const 0))
    (func (export "check") (param i32 i32) (result i32) (i32.const 0))))"),
            "policy does not run: policy exports no memory");
  EXPECT_EQ(compile_error(R"((module (memory (export "memory") 1)
    (func (export "check") (param i32 i32) (result i32) (i32.const 0))))"),
            "policy does not run: the module exports no function \"alloc\"");
  EXPECT_EQ(compile_error(R"((module (memory (export "memory") 1)
    (func (export "alloc") (param i32) (result i32) (i32.const 0))
    (func (export "check") (param i32) (result i32) (i32.const 0))))"),
            "policy does not run: export \"check\" has type (i32) -> (i32), not (i32, i32) -> (i32)");
}

TEST(Policy, AllocMustReturnRoomInsideMemory) {
  const std::string negative = policy_text("(i32.const 0)", "(i32.const -1)");
  EXPECT_EQ(compile_error(negative), "policy does not run: alloc returned a negative pointer");
  // Without the trial run, the same check fails at run time, and the message lacks the "policy
  // does not run" prefix.
  EXPECT_EQ(run_error(untried(negative), "x"), "alloc returned a negative pointer");

  // Offset 65535 leaves room for one byte: "x" fits, "xy" needs 2 bytes at 65535 in a 65536-byte
  // memory, and the empty input writes nothing and runs.
  const Policy last_byte = untried(policy_text("(i32.const 0)", "(i32.const 65535)"));
  EXPECT_EQ(run_policy(last_byte, bytes_of("x")), (PolicyOutcome{false, 0}));
  EXPECT_EQ(run_error(last_byte, "xy"),
            "alloc returned a buffer outside memory: out of bounds memory access: 2 bytes at 65535 in a memory of "
            "65536 bytes");
  EXPECT_EQ(run_error(last_byte, ""), "ran");
  // A failed run leaves the policy as it was.
  EXPECT_EQ(run_policy(last_byte, bytes_of("y")), (PolicyOutcome{false, 0}));
  // Loading fails, so the trial run's input is longer than the one byte that fits.
  EXPECT_THAT(compile_error(policy_text("(i32.const 0)", "(i32.const 65535)")),
              StartsWith("policy does not run: alloc returned a buffer outside memory: "));
}

TEST(Policy, AnInputLongerThanAnI32IsRefused) {
  // A mapping that is never touched: the length check comes before anything reads the input.
  const std::size_t size = std::size_t{1} << 31;
#ifdef _WIN32
  void* mapping = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(mapping, nullptr);
#else
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
#endif
  const Policy policy = compile_ok(policy_text("(i32.const 0)"));
  auto outcome = run_policy(policy, std::span(static_cast<const std::uint8_t*>(mapping), size));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain_text(), "input too large for a policy");
  // One byte less passes the check, and then cannot fit behind offset 16 of one page.
  auto at_limit = run_policy(policy, std::span(static_cast<const std::uint8_t*>(mapping), size - 1));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message(), "alloc returned a buffer outside memory");
#ifdef _WIN32
  VirtualFree(mapping, 0, MEM_RELEASE);
#else
  munmap(mapping, size);
#endif
}

TEST(Policy, AnEndlessCheckIsStoppedByFuel) {
  // The trial run at compile time and run_policy on an untried module both trap when the fuel runs
  // out.
  EXPECT_EQ(compile_error(policy_text("(loop $l (br $l)) (i32.const 0)")), "policy does not run: trap: out of fuel");
  EXPECT_EQ(run_error(untried(policy_text("(loop $l (br $l)) (i32.const 0)")), "{}"), "trap: out of fuel");
}

TEST(Policy, TrapsFailTheRun) {
  EXPECT_EQ(compile_error(policy_text("unreachable")), "policy does not run: trap: unreachable executed");
  // Offset 70000 lies past the end of the single 65536-byte page.
  EXPECT_THAT(compile_error(policy_text("(i32.load (i32.const 70000))")),
              StartsWith("policy does not run: trap: out of bounds memory access"));
}

// The run's fuel covers everything: a start function and alloc that do work, and a check that
// loops `iterations` times over nine instructions.
std::string counting_policy(std::int64_t iterations) {
  // Each iteration runs br_if, i32.ge_u, local.get, i32.const, local.set, i32.add, local.get,
  // i32.const and br, which is nine instructions. The start function and the global increment in
  // alloc add work that the fixed cost must include.
  return policy_text(fmt::format(R"((local $i i32)
    (block $done (loop $again
      (br_if $done (i32.ge_u (local.get $i) (i32.const {})))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $again)))
    (i32.const 0))",
                                 iterations),
                     "(global.set $g (i32.add (global.get $g) (i32.const 1))) (i32.const 16)",
                     "(global $g (mut i32) (i32.const 0)) (func $init (global.set $g (i32.const 5))) (start $init)");
}

// The fuel that run_policy spends on counting_policy(iterations), measured step by step.
std::uint64_t counting_policy_cost(std::int64_t iterations) {
  // Instantiates with the same Limits and kPolicyFuel that the test name ties to a run, then calls
  // alloc and check as for the two-byte input "{}" at offset 16. The cost is the starting fuel
  // minus the fuel left.
  const Policy policy = untried(counting_policy(iterations));
  const Limits limits;
  auto instance = wasm::Instance::instantiate(policy.module,
                                              {.memory_bytes = limits.memory_bytes,
                                               .table_elements = limits.table_elements,
                                               .tables = limits.tables,
                                               .memories = limits.memories,
                                               .instances = limits.instances},
                                              kPolicyFuel);
  auto alloc = instance->function("alloc", {{wasm::ValueType::i32}, {wasm::ValueType::i32}}).value();
  auto check =
      instance->function("check", {{wasm::ValueType::i32, wasm::ValueType::i32}, {wasm::ValueType::i32}}).value();
  const wasm::Value length[] = {wasm::Value::i32(2)};
  EXPECT_TRUE(instance->call(alloc, length));
  const wasm::Value args[] = {wasm::Value::i32(16), wasm::Value::i32(2)};
  EXPECT_TRUE(instance->call(check, args));
  return kPolicyFuel - instance->fuel_left();
}

TEST(Policy, TheFuelOfARunIsFiftyMillionUnitsCountedExactly) {
  const std::uint64_t fixed = counting_policy_cost(0);
  // Each iteration costs exactly 9 units: 1000 iterations cost 9000 more than none.
  ASSERT_EQ(counting_policy_cost(1000), fixed + 9 * 1000);
  // The most iterations that fit, and one more.
  const std::int64_t most = static_cast<std::int64_t>((kPolicyFuel - fixed) / 9);
  ASSERT_GT(fixed + 9 * (most + 1), kPolicyFuel);
  const Policy fits = compile_ok(counting_policy(most));
  EXPECT_EQ(run_policy(fits, bytes_of("{}")), (PolicyOutcome{false, 0}));
  // One more iteration runs out of fuel already in the trial run.
  EXPECT_EQ(compile_error(counting_policy(most + 1)), "policy does not run: trap: out of fuel");
}

TEST(Policy, MemoryGrowthPastThirtyTwoMebibytesYieldsMinusOneAndTheRunGoesOn) {
  // Grows one page at a time until refused, then denies with the number of pages reached and
  // proof that the refusal was -1 and the memory still works.
  const Policy policy = compile_ok(policy_text(R"((local $r i32)
    (block $full (loop $more
      (local.set $r (memory.grow (i32.const 1)))
      (br_if $full (i32.eq (local.get $r) (i32.const -1)))
      (br $more)))
    (if (i32.ne (memory.grow (i32.const 100000)) (i32.const -1)) (then unreachable))
    (i32.store (i32.const 33554428) (memory.size))
    (i32.load (i32.const 33554428)))"));
  // 512 pages of 65536 bytes is 33554432 bytes, the 32 MiB limit. Growing past it returns -1
  // instead of trapping, the 100000-page request also returns -1, and the store and load at
  // 33554428, the last four bytes, show the memory still works.
  EXPECT_EQ(run_policy(policy, bytes_of("{}")), (PolicyOutcome{true, 512}));
}

TEST(Policy, AMemoryStartingAboveThirtyTwoMebibytesFailsToLoad) {
  const std::string above = R"((module (memory (export "memory") 513)
    (func (export "alloc") (param i32) (result i32) (i32.const 0))
    (func (export "check") (param i32 i32) (result i32) (i32.const 0))))";
  // A minimum of 513 pages already exceeds the limit, and the message gives that limit in bytes;
  // the same module with 512 pages loads.
  EXPECT_EQ(compile_error(above),
            "policy does not run: memory minimum size of 513 pages exceeds the limit of 33554432 bytes");
  std::string at_limit = above;
  at_limit.replace(at_limit.find("513"), 3, "512");
  EXPECT_EQ(compile_error(at_limit), "loaded");
}

TEST(Policy, TheTextAndTheBinaryFormDecideAlike) {
  // Denies with the count of '"' characters when it is odd.
  const std::string text = policy_text(R"((local $i i32) (local $n i32)
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
      (if (i32.eq (i32.load8_u (i32.add (local.get $ptr) (local.get $i))) (i32.const 34))
        (then (local.set $n (i32.add (local.get $n) (i32.const 1)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (select (local.get $n) (i32.const 0) (i32.and (local.get $n) (i32.const 1))))");
  // text_to_binary gives the binary form of the same module, and compile_policy takes that binary
  // too.
  const auto binary = wasm::text_to_binary(text).value();
  const Policy from_text = compile_ok(text);
  auto from_binary = compile_policy(binary);
  ASSERT_TRUE(from_binary) << from_binary.error().chain_text();
  // The inputs hold 0, 4, 5, 3 and 0 quote characters, which covers both passing and denying
  // results.
  for (std::string_view input : {"{}", R"({"a":"b"})", R"({"a":"b""})", R"(""")", ""}) {
    EXPECT_EQ(run_policy(from_text, bytes_of(input)), run_policy(*from_binary, bytes_of(input))) << input;
  }
  // Three quote characters is odd, so the count 3 becomes the deny code.
  EXPECT_EQ(run_policy(from_text, bytes_of(R"(""")")), (PolicyOutcome{true, 3}));
}

TEST(Policy, ConcurrentRunsOfOnePolicySeeOnlyTheirOwnMemoryAndState) {
  // Denies with -1 when it finds any trace of an earlier run (a set global or a marked byte),
  // marks its memory with the input's first byte, spins, and denies with -2 unless every mark is
  // still its own; otherwise passes.
  const Policy policy = compile_ok(policy_text(R"((local $i i32) (local $v i32) (local $spin i32)
    (if (i32.or (global.get $seen) (i32.load8_u (i32.const 1024))) (then (return (i32.const -1))))
    (global.set $seen (i32.const 1))
    (local.set $v (i32.load8_u (local.get $ptr)))
    (memory.fill (i32.const 1024) (local.get $v) (i32.const 4096))
    (loop $s (local.set $spin (i32.add (local.get $spin) (i32.const 1)))
      (br_if $s (i32.lt_u (local.get $spin) (i32.const 20000))))
    (block $bad (loop $check
      (br_if $bad (i32.ne (i32.load8_u (i32.add (i32.const 1024) (local.get $i))) (local.get $v)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $check (i32.lt_u (local.get $i) (i32.const 4096))))
      (return (i32.const 0)))
    (i32.const -2))",
                                               "(i32.const 16)", "(global $seen (mut i32) (i32.const 0))"));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads each run the same Policy 25 times with their own mark. Any result other than a
  // pass counts as wrong: -1 for state left by an earlier run, -2 for another run's mark. Passing
  // all 100 runs shows that each run starts with fresh globals and memory.
  for (char mark : {'a', 'b', 'c', 'd'}) {
    threads.emplace_back([&, mark] {
      const std::string input(1, mark);
      for (int round = 0; round < 25; ++round) {
        if (run_policy(policy, bytes_of(input)) != PolicyOutcome{false, 0}) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

class PolicyFile : public ::testing::Test {
 protected:
  // A temporary directory for each test; write returns the path of the file it wrote.
  const talvo::testing::TempDir dir_;
};

TEST_F(PolicyFile, LoadsTheTextAndTheBinaryForm) {
  const std::string text = policy_text("(i32.const 9)");
  for (const auto& path :
       {dir_.write("p.wat", bytes_of(text)), dir_.write("p.wasm", wasm::text_to_binary(text).value())}) {
    auto policy = load_policy(path);
    ASSERT_TRUE(policy) << policy.error().chain_text();
    // load_policy's value is dereferenced twice to reach the Policy, so it holds the Policy
    // through a pointer-like owner.
    EXPECT_EQ(run_policy(**policy, bytes_of("{}")), (PolicyOutcome{true, 9}));
  }
}

TEST_F(PolicyFile, FailuresNameThePath) {
  const auto missing = dir_.path() / "missing.wasm";
  // A missing file reports the OS error under "reading policy <path>"; a directory fails at the
  // same reading step.
  EXPECT_EQ(load_policy(missing).error().chain_text(),
            "reading policy " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(load_policy(dir_.path()).error().message(), "reading policy " + dir_.path().string());

  const auto no_memory = dir_.write("no-memory.wat", bytes_of(R"((module
    (func (export "alloc") (param i32) (result i32) (i32.const 0))
    (func (export "check") (param i32 i32) (result i32) (i32.const 0))))"));
  // The outer message names the path, and causes lists the inner errors from outermost to
  // innermost.
  const Error error = load_policy(no_memory).error();
  EXPECT_EQ(error.message(), "policy " + no_memory.string());
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"policy does not run", "policy exports no memory"}));

  const auto import = dir_.write("import.wat", bytes_of(R"((module (import "env" "f" (func))))"));
  EXPECT_EQ(load_policy(import).error().chain_text(),
            "policy " + import.string() + ": policy modules may not import anything");

  // The standard wasm magic and version, then one byte that fails to parse; the error gives the
  // byte position.
  const auto garbage = dir_.write("garbage.wasm", bytes_of(std::string_view("\0asm\x01\0\0\0\x7f", 9)));
  EXPECT_THAT(load_policy(garbage).error().chain_text(), StartsWith("policy " + garbage.string() + ": at byte"));
}

TEST_F(PolicyFile, AHugeFileIsRefusedWithoutReadingItAll) {
  const auto path = dir_.path() / "huge.wasm";
  // resize_file extends the four-byte file to 50,000,000 bytes, and the error must name
  // wasm::kMaxModuleBytes as the limit exceeded.
  std::filesystem::resize_file(dir_.write("huge.wasm", bytes_of(std::string_view("\0asm", 4))), 50 * 1000 * 1000);
  EXPECT_THAT(load_policy(path).error().chain_text(),
              HasSubstr(fmt::format("more than the limit of {}", wasm::kMaxModuleBytes)));
}

}  // namespace
}  // namespace talvo::clientd
