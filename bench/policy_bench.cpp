// One policy run as a chat request causes it: a fresh instance, alloc, the copy of the input and
// check, for a policy written in the text format that finds the request's "model" and looks it
// up in an allow-list. The model comes after the messages, so check scans the whole input,
// either a byte at a time or eight bytes at a time: wabt's interpreter spends a roughly constant
// time per instruction, so a run costs what its instruction count says. The same runs with fuel
// metering off show what the metering costs, the instantiation alone what of a run is not the
// module's code, and the "fuel" counter what a run costs in fuel (the figure another engine's
// metering must reproduce). Compare the "min" rows: shared machines are noisy.
#include "policy/policy.h"

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using talvo::clientd::Policy;
using talvo::clientd::PolicyOutcome;

// alloc hands out memory after a fixed heap start and grows the memory to fit; check returns 0
// for an allowed model, 1 for another model and 2 when the request names none. {find_model} is
// one of the two searches below.
constexpr std::string_view kAllowListPolicy = R"((module
  (memory (export "memory") 1)
  (global $heap (mut i32) (i32.const 1024))
  ;; The allow-list: each name preceded by its length, a zero length ends it.
  (data (i32.const 64) "\0bgpt-4o-mini" "\06gpt-4o" "\0fclaude-3-haiku" "\0bllama-3-70b" "\00")

  (func (export "alloc") (param $len i32) (result i32)
    (local $ptr i32) (local $end i32)
    (local.set $ptr (global.get $heap))
    (local.set $end (i32.add (local.get $ptr) (local.get $len)))
    (if (i32.gt_u (local.get $end) (i32.shl (memory.size) (i32.const 16)))
      (then
        (if (i32.eq (memory.grow (i32.sub (i32.shr_u (i32.add (local.get $end) (i32.const 65535)) (i32.const 16))
                                          (memory.size)))
                    (i32.const -1))
          (then (return (i32.const -1))))))
    (global.set $heap (local.get $end))
    (local.get $ptr))

{find_model}
  ;; Whether the $len bytes at $a equal those at $b.
  (func $equal (param $a i32) (param $b i32) (param $len i32) (result i32)
    (block $differ
      (loop $next
        (if (i32.eqz (local.get $len)) (then (return (i32.const 1))))
        (br_if $differ (i32.ne (i32.load8_u (local.get $a)) (i32.load8_u (local.get $b))))
        (local.set $a (i32.add (local.get $a) (i32.const 1)))
        (local.set $b (i32.add (local.get $b) (i32.const 1)))
        (local.set $len (i32.sub (local.get $len) (i32.const 1)))
        (br $next)))
    (i32.const 0))

  (func (export "check") (param $ptr i32) (param $len i32) (result i32)
    (local $value i32) (local $end i32) (local $i i32) (local $entry i32) (local $n i32)
    (local.set $end (i32.add (local.get $ptr) (local.get $len)))
    (local.set $value (call $find_model (local.get $ptr) (i32.sub (local.get $end) (i32.const 9))))
    (if (i32.lt_s (local.get $value) (i32.const 0)) (then (return (i32.const 2))))
    ;; The model's name runs to the next quote.
    (local.set $i (local.get $value))
    (block $closed
      (loop $name
        (br_if $closed (i32.ge_u (local.get $i) (local.get $end)))
        (br_if $closed (i32.eq (i32.load8_u (local.get $i)) (i32.const 34)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $name)))
    (local.set $n (i32.sub (local.get $i) (local.get $value)))
    (local.set $entry (i32.const 64))
    (block $unknown
      (loop $entries
        (br_if $unknown (i32.eqz (i32.load8_u (local.get $entry))))
        (if (i32.eq (i32.load8_u (local.get $entry)) (local.get $n))
          (then
            (if (call $equal (i32.add (local.get $entry) (i32.const 1)) (local.get $value) (local.get $n))
              (then (return (i32.const 0))))))
        (local.set $entry (i32.add (local.get $entry) (i32.add (i32.load8_u (local.get $entry)) (i32.const 1))))
        (br $entries)))
    (i32.const 1)))
)";

// The offset just after the first `"model":"` in [$i, $last + 9), or -1: one byte at a time.
constexpr std::string_view kBytewiseSearch = R"(
  (func $find_model (param $i i32) (param $last i32) (result i32)
    (block $none
      (loop $scan
        (br_if $none (i32.gt_s (local.get $i) (local.get $last)))
        (if (i32.eq (i32.load8_u (local.get $i)) (i32.const 34))
          (then
            (if (i32.and (i64.eq (i64.load (local.get $i)) (i64.const 0x3a226c65646f6d22))
                         (i32.eq (i32.load8_u offset=8 (local.get $i)) (i32.const 34)))
              (then (return (i32.add (local.get $i) (i32.const 9)))))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $scan)))
    (i32.const -1)))";

// The same search eight bytes at a time: words without a quote are skipped with one test
// (a zero byte of word ^ 0x22..22 marks a quote).
constexpr std::string_view kWordwiseSearch = R"(
  (func $find_model (param $i i32) (param $last i32) (result i32) (local $x i64) (local $quotes i64)
    (block $none
      (loop $scan
        (br_if $none (i32.gt_s (local.get $i) (local.get $last)))
        (local.set $x (i64.xor (i64.load (local.get $i)) (i64.const 0x2222222222222222)))
        (local.set $quotes (i64.and (i64.and (i64.sub (local.get $x) (i64.const 0x0101010101010101))
                                             (i64.xor (local.get $x) (i64.const -1)))
                                    (i64.const 0x8080808080808080)))
        (if (i64.eqz (local.get $quotes))
          (then (local.set $i (i32.add (local.get $i) (i32.const 8))) (br $scan)))
        (local.set $i (i32.add (local.get $i) (i32.wrap_i64 (i64.shr_u (i64.ctz (local.get $quotes)) (i64.const 3)))))
        (br_if $none (i32.gt_s (local.get $i) (local.get $last)))
        (if (i32.and (i64.eq (i64.load (local.get $i)) (i64.const 0x3a226c65646f6d22))
                     (i32.eq (i32.load8_u offset=8 (local.get $i)) (i32.const 34)))
          (then (return (i32.add (local.get $i) (i32.const 9)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $scan)))
    (i32.const -1)))";

// The policy input of a chat request of about `size` bytes: the agent's name and a request
// whose one user message fills it up, with the model last.
std::string policy_input(std::size_t size) {
  const std::string head = R"({"agent":"coder","request":{"messages":[{"role":"user","content":")";
  const std::string tail = R"("}],"temperature":0.2,"model":"gpt-4o"}})";
  std::string text = head;
  const std::string_view words = "Please review this function and explain what it returns. ";
  while (text.size() + tail.size() < size) text += words[text.size() % words.size()];
  return text + tail;
}

Policy compile(std::string_view search, bool metered) {
  std::string text(kAllowListPolicy);
  text.replace(text.find("{find_model}"), std::string_view("{find_model}").size(), search);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto policy = talvo::clientd::compile_policy(bytes);
  if (!policy) {
    std::fprintf(stderr, "the benchmark policy does not load: %s\n", policy.error().chain_text().c_str());
    std::abort();
  }
  if (metered) return std::move(*policy);
  const talvo::wasm::Engine unmetered{.fuel_metering = false};
  return Policy{unmetered, talvo::wasm::Module::compile(unmetered, bytes).value()};
}

const talvo::wasm::StoreLimits kStoreLimits{.memory_bytes = talvo::clientd::Limits{}.memory_bytes,
                                            .table_elements = talvo::clientd::Limits{}.table_elements,
                                            .tables = talvo::clientd::Limits{}.tables,
                                            .memories = talvo::clientd::Limits{}.memories,
                                            .instances = talvo::clientd::Limits{}.instances};

// The fuel that run_policy spends on `input`, from instantiation to the return of check.
std::uint64_t fuel_of_run(const Policy& policy, std::span<const std::uint8_t> input) {
  using talvo::wasm::Value;
  using talvo::wasm::ValueType;
  auto instance = talvo::wasm::Instance::instantiate(policy.module, kStoreLimits, talvo::clientd::kPolicyFuel).value();
  auto alloc = instance.function("alloc", {{ValueType::i32}, {ValueType::i32}}).value();
  auto check = instance.function("check", {{ValueType::i32, ValueType::i32}, {ValueType::i32}}).value();
  const auto length = static_cast<std::int32_t>(input.size());
  const Value size[] = {Value::i32(length)};
  const std::int32_t offset = instance.call(alloc, size).value().front().as_i32();
  if (!instance.write(*instance.memory("memory"), static_cast<std::uint64_t>(offset), input)) std::abort();
  const Value args[] = {Value::i32(offset), Value::i32(length)};
  if (!instance.call(check, args)) std::abort();
  return talvo::clientd::kPolicyFuel - instance.fuel_left();
}

void BM_PolicyRun(benchmark::State& state, std::string_view search, bool metered) {
  const Policy policy = compile(search, metered);
  const std::string input = policy_input(static_cast<std::size_t>(state.range(0)));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto first = talvo::clientd::run_policy(policy, bytes);
  if (!first || *first != PolicyOutcome{false, 0}) {
    state.SkipWithError("the policy does not allow the benchmark request");
    return;
  }
  for (auto _ : state) {
    auto outcome = talvo::clientd::run_policy(policy, bytes);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  if (metered) state.counters["fuel"] = static_cast<double>(fuel_of_run(policy, bytes));
}

// What every run pays before the module's code: a store with its limits and the instance.
void BM_PolicyInstantiate(benchmark::State& state, std::string_view search) {
  const Policy policy = compile(search, true);
  for (auto _ : state) {
    auto instance = talvo::wasm::Instance::instantiate(policy.module, kStoreLimits, talvo::clientd::kPolicyFuel);
    benchmark::DoNotOptimize(instance);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(128)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK_CAPTURE(BM_PolicyRun, bytewise_metered, kBytewiseSearch, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PolicyRun, bytewise_unmetered, kBytewiseSearch, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PolicyRun, wordwise_metered, kWordwiseSearch, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PolicyRun, wordwise_unmetered, kWordwiseSearch, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PolicyInstantiate, bytewise, kBytewiseSearch)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

// The daemon keeps up to 64 MiB of freed heap (its process entry sets glibc's trim threshold), so
// that a run's 64 KiB blocks are not handed back to the system after every run; measure alike.
int main(int argc, char** argv) {
#if defined(__GLIBC__)
  (void)mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
