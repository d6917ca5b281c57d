// The engine's public interface over the C++17 bridge to wabt.
#include <talvo/wasm/engine.h>

#include "interp_bridge.h"

namespace talvo::wasm {

namespace {

// to_bridge and the casts back in call() convert ValueType by its numeric value, so the two enums
// must keep the same numbering. If they drift apart, the build fails here.
static_assert(static_cast<int>(ValueType::i32) == static_cast<int>(bridge::ValueType::i32) &&
              static_cast<int>(ValueType::i64) == static_cast<int>(bridge::ValueType::i64) &&
              static_cast<int>(ValueType::f32) == static_cast<int>(bridge::ValueType::f32) &&
              static_cast<int>(ValueType::f64) == static_cast<int>(bridge::ValueType::f64));

bridge::ValueType to_bridge(ValueType type) { return static_cast<bridge::ValueType>(type); }

// Converts a whole signature for find_function, one type at a time, keeping the order.
std::vector<bridge::ValueType> to_bridge(const std::vector<ValueType>& types) {
  std::vector<bridge::ValueType> out;
  out.reserve(types.size());
  for (ValueType t : types) out.push_back(to_bridge(t));
  return out;
}

}  // namespace

// The text's chars are handed over as bytes. Blocks nested deeper than kMaxBlockNesting fail with
// the bridge's message.
Result<std::vector<std::uint8_t>> text_to_binary(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string error;
  if (!bridge::text_to_binary(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), kMaxBlockNesting, out,
                              error)) {
    return talvo::unexpected(std::move(error));
  }
  return out;
}

Result<Module> Module::compile(const Engine& engine, std::span<const std::uint8_t> bytes) {
  // Takes the header's size and nesting constants and this engine's value-stack size, so each
  // module is checked against the engine it will run with.
  const bridge::CompileLimits limits{
      .max_module_bytes = kMaxModuleBytes,
      .max_block_nesting = kMaxBlockNesting,
      .value_stack_bytes = engine.max_value_stack_bytes,
  };
  std::string error;
  auto compiled = bridge::compile(bytes.data(), bytes.size(), limits, error);
  // A null result means failure, and the bridge has already filled error.
  if (!compiled) return talvo::unexpected(std::move(error));
  // The Module keeps its own copy of engine, so every instance made from it runs with the same
  // metering and stack settings.
  return Module(engine, std::move(compiled));
}

std::size_t Module::import_count() const { return bridge::import_count(*compiled_); }

Result<Instance> Instance::instantiate(const Module& module, const StoreLimits& limits, std::uint64_t fuel) {
  // The engine's stack size is passed into the store's limits as well, since it also bounds each
  // call at run time.
  const bridge::StoreLimits store_limits{
      .memory_bytes = limits.memory_bytes,
      .table_elements = limits.table_elements,
      .tables = limits.tables,
      .memories = limits.memories,
      .instances = limits.instances,
      .value_stack_bytes = module.engine_.max_value_stack_bytes,
  };
  std::string error;
  // Whether fuel is metered is fixed by the engine. fuel is the store's whole budget, shared by
  // the start function and every later call.
  auto store = bridge::instantiate(module.compiled_, store_limits, module.engine_.fuel_metering, fuel, error);
  if (!store) return talvo::unexpected(std::move(error));
  // The Instance owns the store through a handle that releases it with bridge::destroy_store.
  return Instance(std::move(store));
}

Result<Function> Instance::function(std::string_view name, const FuncType& type) {
  std::uint32_t index = 0;
  std::string error;
  // The bridge sets index to the export's position and fails with its own message when the name or
  // the signature does not match.
  if (!bridge::find_function(*store_, name, to_bridge(type.params), to_bridge(type.results), index, error)) {
    return talvo::unexpected(std::move(error));
  }
  return Function{index};
}

std::optional<Memory> Instance::memory(std::string_view name) {
  std::uint32_t index = 0;
  // A missing export, or one that is not a memory, gives an empty result rather than an error.
  if (!bridge::find_memory(*store_, name, index)) return std::nullopt;
  return Memory{index};
}

Result<std::vector<Value>> Instance::call(Function function, std::span<const Value> args) {
  std::vector<bridge::Value> in;
  in.reserve(args.size());
  // Each argument is passed as its type and raw bits; the bridge checks their count and types
  // against the function.
  for (const Value& v : args) in.push_back({to_bridge(v.type), v.bits});
  std::vector<bridge::Value> out;
  std::string error;
  if (!bridge::call(*store_, function.index, in, out, error)) return talvo::unexpected(std::move(error));
  std::vector<Value> results;
  results.reserve(out.size());
  // Results come back as a type plus bits, so floating-point values keep their exact bit patterns.
  for (const auto& v : out) results.push_back({static_cast<ValueType>(v.type), v.bits});
  return results;
}

// memory.index is only meaningful for the instance whose memory() returned it.
std::uint64_t Instance::memory_size(Memory memory) { return bridge::memory_size(*store_, memory.index); }

Result<void> Instance::write(Memory memory, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::string error;
  if (!bridge::write_memory(*store_, memory.index, offset, bytes.data(), bytes.size(), error)) {
    return talvo::unexpected(std::move(error));
  }
  return {};
}

Result<std::vector<std::uint8_t>> Instance::read(Memory memory, std::uint64_t offset, std::size_t size) {
  // The buffer is sized up front and filled in place; on failure it is discarded.
  std::vector<std::uint8_t> out(size);
  std::string error;
  if (!bridge::read_memory(*store_, memory.index, offset, out.data(), size, error)) {
    return talvo::unexpected(std::move(error));
  }
  return out;
}

std::uint64_t Instance::fuel_left() const { return bridge::fuel_left(*store_); }

}  // namespace talvo::wasm
