// Policy modules, binary or text, through compilation, instantiation and a call of `check` on a
// small fuel budget: every input must end in a value or an error, within the store's limits.
#include <talvo/wasm/engine.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

constexpr talvo::wasm::StoreLimits kLimits{
    .memory_bytes = 32 * 1024 * 1024, .table_elements = 1 << 20, .tables = 10'000, .memories = 10'000, .instances = 1};
constexpr std::uint64_t kFuel = 200'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::wasm;
  auto module = Module::compile(Engine{}, std::span(data, size));
  if (!module) return 0;
  auto instance = Instance::instantiate(*module, kLimits, kFuel);
  if (!instance) return 0;
  auto check = instance->function("check", {{ValueType::i32, ValueType::i32}, {ValueType::i32}});
  if (!check) return 0;
  const Value args[] = {Value::i32(0), Value::i32(2)};
  (void)instance->call(*check, args);
  return 0;
}
