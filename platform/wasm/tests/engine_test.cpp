#include <talvo/wasm/engine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talvo::wasm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr StoreLimits kLimits{
    .memory_bytes = 32 * 1024 * 1024, .table_elements = 1 << 20, .tables = 10'000, .memories = 10'000, .instances = 1};
constexpr std::uint64_t kFuel = 50'000'000;
const FuncType kI32ToI32{{ValueType::i32}, {ValueType::i32}};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Module compile_text(std::string_view text, Engine engine = {}) {
  auto module = Module::compile(engine, bytes_of(text));
  EXPECT_TRUE(module) << module.error();
  return std::move(module).value();
}

std::string compile_error(std::span<const std::uint8_t> bytes) {
  auto module = Module::compile({}, bytes);
  return module ? std::string("compiled") : module.error();
}

// Calls an exported (i32) -> i32 function in a fresh instance.
Result<std::int32_t> call_i32(const Module& module, std::string_view name, std::int32_t arg, std::uint64_t fuel = kFuel,
                              std::uint64_t* used = nullptr) {
  auto instance = Instance::instantiate(module, kLimits, fuel);
  if (!instance) return talvo::unexpected(instance.error());
  auto function = instance->function(name, kI32ToI32);
  if (!function) return talvo::unexpected(function.error());
  const Value args[] = {Value::i32(arg)};
  auto results = instance->call(*function, args);
  if (used != nullptr) *used = fuel - instance->fuel_left();
  if (!results) return talvo::unexpected(results.error());
  return (*results)[0].as_i32();
}

// A loop of `n` iterations of nine instructions each.
constexpr std::string_view kCountingLoop = R"((module
  (func (export "spin") (param $n i32) (result i32) (local $i i32)
    (block $done
      (loop $again
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $again)))
    (local.get $i)))
)";

TEST(Fuel, CountsOneUnitPerInstructionOfALoop) {
  const Module module = compile_text(kCountingLoop);
  std::uint64_t used[3] = {};
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(call_i32(module, "spin", 1000 * (k + 1), kFuel, &used[k]));
  EXPECT_EQ(used[1] - used[0], 9u * 1000);
  EXPECT_EQ(used[2] - used[1], 9u * 1000);
}

TEST(Fuel, ALoopPassesOnItsExactCostAndTrapsOneUnitShort) {
  const Module module = compile_text(kCountingLoop);
  std::uint64_t cost = 0;
  ASSERT_TRUE(call_i32(module, "spin", 12345, kFuel, &cost));
  EXPECT_EQ(call_i32(module, "spin", 12345, cost), 12345);
  EXPECT_EQ(call_i32(module, "spin", 12345, cost - 1).error(), "trap: out of fuel");
}

TEST(Fuel, BulkInstructionsPayForTheBytesTheyMove) {
  const Module module = compile_text(R"((module (memory 1) (table 100 funcref)
    (func (export "fill") (param $n i32) (result i32)
      (memory.fill (i32.const 0) (i32.const 7) (local.get $n)) (i32.const 0))
    (func (export "table") (param $n i32) (result i32)
      (table.fill 0 (i32.const 0) (ref.null func) (local.get $n)) (i32.const 0))))");
  std::uint64_t small = 0, large = 0;
  ASSERT_TRUE(call_i32(module, "fill", 63, kFuel, &small));
  ASSERT_TRUE(call_i32(module, "fill", 6400 + 63, kFuel, &large));
  EXPECT_EQ(large - small, 100u);
  ASSERT_TRUE(call_i32(module, "table", 7, kFuel, &small));
  ASSERT_TRUE(call_i32(module, "table", 87, kFuel, &large));
  EXPECT_EQ(large - small, 10u);
  // Filling the whole memory over and over ends on fuel after a bounded amount of work.
  const Module refill = compile_text(R"((module (memory 512)
    (func (export "refill") (param i32) (result i32)
      (loop $again (memory.fill (i32.const 0) (local.get 0) (i32.const 33554432)) (br $again))
      (i32.const 0))))");
  EXPECT_EQ(call_i32(refill, "refill", 1).error(), "trap: out of fuel");
}

TEST(Fuel, TheStartFunctionRunsOnTheStoresFuel) {
  const Module module = compile_text(R"((module
    (func $forever (loop $l (br $l)))
    (start $forever)))");
  EXPECT_EQ(Instance::instantiate(module, kLimits, 1'000'000).error(), "trap: out of fuel");
}

TEST(Fuel, AnUnmeteredEngineCountsNothing) {
  const Module module = compile_text(kCountingLoop, Engine{.fuel_metering = false});
  std::uint64_t used = 1;
  EXPECT_EQ(call_i32(module, "spin", 100'000, 10, &used), 100'000);
  EXPECT_EQ(used, 0u);
}

TEST(Limits, MemoryGrowthPastTheLimitYieldsMinusOneAndRunningGoesOn) {
  const Module module = compile_text(R"((module (memory 1)
    (func (export "grow") (param $pages i32) (result i32)
      (if (i32.ne (memory.grow (local.get $pages)) (i32.const -1)) (then (return (memory.size))))
      (i32.sub (i32.const 0) (memory.size)))))");
  EXPECT_EQ(call_i32(module, "grow", 511), 512);  // exactly 32 MiB
  EXPECT_EQ(call_i32(module, "grow", 512), -1);   // one page past it: refused, still 1 page
  EXPECT_EQ(call_i32(module, "grow", 65535), -1);
}

TEST(Limits, ADeclaredMaximumBelowTheLimitStillHolds) {
  const Module module = compile_text(R"((module (memory 1 2)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))");
  EXPECT_EQ(call_i32(module, "grow", 1), 1);
  EXPECT_EQ(call_i32(module, "grow", 2), -1);
}

TEST(Limits, AMemoryStartingAboveTheLimitFailsToInstantiate) {
  EXPECT_TRUE(Instance::instantiate(compile_text("(module (memory 512))"), kLimits, kFuel));
  auto too_big = Instance::instantiate(compile_text("(module (memory 513))"), kLimits, kFuel);
  EXPECT_EQ(too_big.error(), "memory minimum size of 513 pages exceeds the limit of 33554432 bytes");
}

TEST(Limits, TablesStayWithinTheirElementBudget) {
  const Module module = compile_text(R"((module (table $t 10 funcref)
    (func (export "grow") (param i32) (result i32) (table.grow $t (ref.null func) (local.get 0)))))");
  EXPECT_EQ(call_i32(module, "grow", (1 << 20) - 10), 10);
  EXPECT_EQ(call_i32(module, "grow", (1 << 20) - 9), -1);
  EXPECT_EQ(call_i32(module, "grow", -1), -1);
  auto huge = Instance::instantiate(compile_text("(module (table 4000000000 funcref))"), kLimits, kFuel);
  EXPECT_THAT(huge.error(), StartsWith("tables of 4000000000 elements exceed the limit"));
}

TEST(Limits, TheStoreCountsTablesAndInstances) {
  const Module module = compile_text("(module (table 1 funcref) (table 1 funcref) (table 1 funcref))");
  StoreLimits two_tables = kLimits;
  two_tables.tables = 2;
  EXPECT_FALSE(Instance::instantiate(module, two_tables, kFuel));
  StoreLimits no_instance = kLimits;
  no_instance.instances = 0;
  EXPECT_FALSE(Instance::instantiate(module, no_instance, kFuel));
}

TEST(Limits, EndlessRecursionExhaustsTheCallStack) {
  const Module module = compile_text(R"((module
    (func $down (export "down") (param i32) (result i32) (call $down (local.get 0)))))");
  EXPECT_EQ(call_i32(module, "down", 0).error(), "trap: call stack exhausted");
}

TEST(Limits, RecursionWithManyLocalsExhaustsTheValueStack) {
  std::string locals;
  for (int i = 0; i < 1000; ++i) locals += " i64";
  const Module module = compile_text("(module (func $down (export \"down\") (param i32) (result i32) (local" + locals +
                                     ") (call $down (local.get 0))))");
  EXPECT_EQ(call_i32(module, "down", 0).error(), "trap: value stack exhausted");
}

TEST(Limits, AFunctionWithMoreLocalsThanTheValueStackHoldsIsRefused) {
  EXPECT_THAT(compile_error(bytes_of("(module (func (local i32) (local i64) (local $x i32)))")), "compiled");
  // One local declaration of 100,000 i32s, assembled by hand: type () -> (), one function.
  const std::vector<std::uint8_t> binary = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  //
                                            0x01, 0x04, 0x01, 0x60, 0x00, 0x00,              // type section
                                            0x03, 0x02, 0x01, 0x00,                          // function section
                                            0x0a, 0x08, 0x01, 0x06, 0x01, 0xa0, 0x8d, 0x06, 0x7f, 0x0b};
  EXPECT_EQ(compile_error(binary), "function 0 declares more than 62500 locals");
}

TEST(Exports, LookupsCheckNameKindAndType) {
  const Module module = compile_text(R"((module (memory (export "mem") 1)
    (func (export "f") (param i32) (result i32) (local.get 0))))");
  auto instance = Instance::instantiate(module, kLimits, kFuel);
  ASSERT_TRUE(instance);
  EXPECT_TRUE(instance->function("f", kI32ToI32));
  EXPECT_EQ(instance->function("g", kI32ToI32).error(), "the module exports no function \"g\"");
  EXPECT_EQ(instance->function("mem", kI32ToI32).error(), "the module exports no function \"mem\"");
  EXPECT_EQ(instance->function("f", FuncType{{ValueType::i32, ValueType::i32}, {ValueType::i32}}).error(),
            "export \"f\" has type (i32) -> (i32), not (i32, i32) -> (i32)");
  EXPECT_TRUE(instance->memory("mem"));
  EXPECT_FALSE(instance->memory("f"));
  EXPECT_FALSE(instance->memory("memory"));
}

TEST(Memory, CopiesInAndOutWithinBoundsOnly) {
  auto instance = Instance::instantiate(compile_text("(module (memory (export \"memory\") 1))"), kLimits, kFuel);
  ASSERT_TRUE(instance);
  const Memory memory = *instance->memory("memory");
  EXPECT_EQ(instance->memory_size(memory), 65536u);
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_TRUE(instance->write(memory, 65533, data));
  EXPECT_EQ(instance->read(memory, 65533, 3).value(), std::vector<std::uint8_t>({1, 2, 3}));
  EXPECT_EQ(instance->write(memory, 65534, data).error(),
            "out of bounds memory access: 3 bytes at 65534 in a memory of 65536 bytes");
  EXPECT_FALSE(instance->write(memory, std::uint64_t{1} << 63, data));
  EXPECT_FALSE(instance->read(memory, 65536, 1));
}

TEST(Compile, TheTextAndTheBinaryFormCompileToTheSameModule) {
  auto binary = text_to_binary(kCountingLoop);
  ASSERT_TRUE(binary);
  ASSERT_EQ(binary->size() >= 4 ? std::string(binary->begin(), binary->begin() + 4) : "", std::string("\0asm", 4));
  auto module = Module::compile({}, *binary);
  ASSERT_TRUE(module);
  std::uint64_t text_cost = 0, binary_cost = 0;
  EXPECT_EQ(call_i32(compile_text(kCountingLoop), "spin", 77, kFuel, &text_cost), 77);
  EXPECT_EQ(call_i32(*module, "spin", 77, kFuel, &binary_cost), 77);
  EXPECT_EQ(text_cost, binary_cost);
}

TEST(Compile, ReportsTheReadersAndTheValidatorsErrors) {
  EXPECT_THAT(compile_error(bytes_of("(module (func (result i32)))")), HasSubstr("type mismatch"));
  EXPECT_THAT(compile_error(bytes_of("(module (func")), StartsWith("1:"));
  EXPECT_EQ(compile_error(bytes_of("\xff\xfe")), "the module is neither binary nor UTF-8 text");
  EXPECT_THAT(compile_error(bytes_of(std::string_view("\0asm\x02\0\0\0", 8))), HasSubstr("version"));
  EXPECT_THAT(compile_error(bytes_of(std::string_view("\0asm", 4))), StartsWith("at byte"));
  // wabt's parser throws and leaks on some malformed annotations, which are off anyway.
  EXPECT_EQ(compile_error(bytes_of("(@\"\n")), "annotations are not supported");
  EXPECT_EQ(compile_error(bytes_of("(module (@custom \"x\" \"y\"))")), "annotations are not supported");
}

TEST(BadInput, RandomBytesGiveAnErrorNeverACrash) {
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> bytes(random() % 200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    if (round % 2 == 0 && bytes.size() >= 8) {  // half of them get past the magic and version
      const std::uint8_t header[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
      std::copy(std::begin(header), std::end(header), bytes.begin());
    }
    auto module = Module::compile({}, bytes);
    if (module) (void)Instance::instantiate(*module, kLimits, 1000);
  }
}

TEST(BadInput, AModuleAboveTheSizeLimitIsRefusedBeforeParsing) {
  std::vector<std::uint8_t> big(50 * 1000 * 1000, ' ');
  EXPECT_EQ(compile_error(big), "the module has 50000000 bytes, more than the limit of 16777216");
}

TEST(BadInput, AHundredThousandFunctionsLoadAndRun) {
  std::string text = "(module";
  for (int i = 0; i < 100'000; ++i) text += " (func)";
  text += R"( (func (export "f") (param i32) (result i32) (local.get 0))))";
  EXPECT_EQ(call_i32(compile_text(text), "f", 5), 5);
}

std::string nested_text(int depth, bool folded) {
  std::string text = "(module (func";
  for (int i = 0; i < depth; ++i) text += folded ? " (block" : " block";
  for (int i = 0; i < depth; ++i) text += folded ? ")" : " end";
  return text + "))";
}

std::vector<std::uint8_t> nested_binary(int depth) {
  std::vector<std::uint8_t> body = {0x00};  // no locals
  for (int i = 0; i < depth; ++i) body.insert(body.end(), {0x02, 0x40});
  body.insert(body.end(), depth + 1, 0x0b);
  auto leb = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    do {
      std::uint8_t byte = v & 0x7f;
      v >>= 7;
      out.push_back(v ? byte | 0x80 : byte);
    } while (v);
  };
  std::vector<std::uint8_t> code = {0x01};
  leb(code, static_cast<std::uint32_t>(body.size()));
  code.insert(code.end(), body.begin(), body.end());
  std::vector<std::uint8_t> module = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04,
                                      0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00, 0x0a};
  leb(module, static_cast<std::uint32_t>(code.size()));
  module.insert(module.end(), code.begin(), code.end());
  return module;
}

TEST(BadInput, DeeplyNestedBlocksAreRefusedInBothForms) {
  const std::string refused = "blocks nested deeper than 1000 levels";
  EXPECT_EQ(compile_error(bytes_of(nested_text(100'000, true))), refused);
  EXPECT_EQ(compile_error(bytes_of(nested_text(100'000, false))), refused);
  EXPECT_EQ(compile_error(nested_binary(1'000'000)), refused);
  EXPECT_EQ(compile_error(bytes_of(nested_text(900, true))), "compiled");
  EXPECT_EQ(compile_error(bytes_of(nested_text(900, false))), "compiled");
  EXPECT_EQ(compile_error(nested_binary(1000)), "compiled");
  EXPECT_EQ(compile_error(nested_binary(1001)), refused);
}

TEST(Concurrency, InstancesOfOneModuleShareNoMemory) {
  // Each call stamps its argument over the first 4 KiB, spins, and then checks that every byte
  // still holds it: a shared memory would show another thread's stamp.
  const Module module = compile_text(R"((module (memory 1)
    (func (export "stamp") (param $v i32) (result i32) (local $i i32) (local $spin i32)
      (if (i32.load8_u (i32.const 0)) (then (return (i32.const -1))))
      (memory.fill (i32.const 0) (local.get $v) (i32.const 4096))
      (loop $s (local.set $spin (i32.add (local.get $spin) (i32.const 1)))
        (br_if $s (i32.lt_u (local.get $spin) (i32.const 20000))))
      (block $bad (loop $check
        (br_if $bad (i32.ne (i32.load8_u (local.get $i)) (local.get $v)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $check (i32.lt_u (local.get $i) (i32.const 4096))))
        (return (local.get $v)))
      (i32.const -2))))");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        if (call_i32(module, "stamp", t + 1) != t + 1) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace talvo::wasm
