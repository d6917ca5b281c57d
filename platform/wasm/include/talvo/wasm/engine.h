// A WebAssembly engine: compiled modules, and stores that each hold one instance of one.
//
// This interface is all the daemon sees of the interpreter (wabt). A `Module` is compiled once,
// is immutable and may be shared by any number of threads; an `Instance` is one fresh store
// with one instance in it, used by one thread at a time and discarded after use, so nothing of
// one run reaches another.
//
// Fuel: a metered store starts with a number of units and spends one per step of the
// interpreter (one instruction of wabt's internal instruction stream, which follows the module's
// instructions nearly one for one), plus one per 64 bytes that a bulk instruction (memory.fill,
// memory.copy, memory.init and their table forms, a table element counting 8 bytes) moves.
// Everything the store executes is counted: the start function during instantiation and every
// call. A store that runs out traps ("trap: out of fuel") and the call fails.
//
// Errors are the interpreter's texts: parsing and validation messages, "trap: ..." for traps.
#pragma once

#include <talvo/expected.h>
#include <talvo/handle.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::wasm {

namespace bridge {
struct CompiledModule;
struct Store;
void destroy_store(Store* store);
}  // namespace bridge

template <class T>
using Result = talvo::expected<T, std::string>;

// Modules larger than this are refused before parsing: a policy is a small program, and the
// text parser needs several times the text's size in memory.
inline constexpr std::size_t kMaxModuleBytes = 16 * 1024 * 1024;
// The text parser recurses once per nesting level; binary modules are held to the same depth.
inline constexpr std::uint32_t kMaxBlockNesting = 1000;

// Settings of the engine that every store of a module runs with.
struct Engine {
  bool fuel_metering = true;
  // The value stack of one call (operands, locals and the frames' values) holds at most this
  // many bytes; a call that needs more traps. Functions declaring more locals than fit are
  // refused when compiled.
  std::uint64_t max_value_stack_bytes = 1'000'000;
};

// The resource limits of one store.
struct StoreLimits {
  std::uint64_t memory_bytes;    // each linear memory; memory.grow past it yields -1
  std::uint64_t table_elements;  // all tables together, at instantiation and after growth
  std::uint32_t tables;
  std::uint32_t memories;
  std::uint32_t instances;
};

enum class ValueType : std::uint8_t { i32, i64, f32, f64 };

struct FuncType {
  std::vector<ValueType> params;
  std::vector<ValueType> results;
};

// A number passed to or returned by a WebAssembly function.
struct Value {
  ValueType type;
  std::uint64_t bits;  // the bit pattern, zero-extended

  static Value i32(std::int32_t v) { return {ValueType::i32, static_cast<std::uint32_t>(v)}; }
  static Value i64(std::int64_t v) { return {ValueType::i64, static_cast<std::uint64_t>(v)}; }
  std::int32_t as_i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
  friend bool operator==(const Value&, const Value&) = default;
};

// The binary form of a module written in the text format (UTF-8).
// Fails with the parser's or the validator's message, or when blocks nest deeper than
// kMaxBlockNesting.
Result<std::vector<std::uint8_t>> text_to_binary(std::string_view text);

class Module {
 public:
  // Compiles `bytes`: the binary format when they begin with 00 61 73 6D, otherwise the text
  // format as UTF-8. Fails with the reader's or the validator's message, for modules above
  // kMaxModuleBytes, for blocks nested deeper than kMaxBlockNesting, and for functions with more
  // locals than `engine` gives a call's value stack.
  static Result<Module> compile(const Engine& engine, std::span<const std::uint8_t> bytes);

  // How many imports (of any kind) the module declares.
  std::size_t import_count() const;

  const Engine& engine() const { return engine_; }

 private:
  friend class Instance;
  Module(Engine engine, std::shared_ptr<const bridge::CompiledModule> compiled)
      : engine_(engine), compiled_(std::move(compiled)) {}

  Engine engine_;
  std::shared_ptr<const bridge::CompiledModule> compiled_;
};

// Handles of an instance's exports, valid for the instance that returned them.
struct Function {
  std::uint32_t index;
};
struct Memory {
  std::uint32_t index;
};

class Instance {
 public:
  // A fresh store with `limits`, holding `fuel` units when the module's engine meters fuel, and
  // one instance of `module` with no imports provided; runs the module's start function.
  // Fails when the module needs imports, when a memory or the tables start above the limits,
  // when there are more tables or memories than allowed, or with the trap of instantiation or
  // of the start function (including running out of fuel).
  static Result<Instance> instantiate(const Module& module, const StoreLimits& limits, std::uint64_t fuel);

  // The exported function `name` of exactly type `type`; fails when there is no such function
  // export or when its type differs.
  Result<Function> function(std::string_view name, const FuncType& type);
  // The exported memory `name`, or nothing when there is no memory export of that name.
  std::optional<Memory> memory(std::string_view name);

  // Calls `function` with `args` (their types must match) on the store's remaining fuel.
  // Fails with the trap; the instance should then be discarded.
  Result<std::vector<Value>> call(Function function, std::span<const Value> args);

  // The memory's current size in bytes.
  std::uint64_t memory_size(Memory memory);
  // Copies bytes in or out at `offset`; fails, copying nothing, when the range passes the end.
  Result<void> write(Memory memory, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Result<std::vector<std::uint8_t>> read(Memory memory, std::uint64_t offset, std::size_t size);

  // The fuel not yet spent (the starting amount when the engine does not meter fuel).
  std::uint64_t fuel_left() const;

 private:
  using StorePtr = talvo::Handle<bridge::Store, bridge::destroy_store>;
  explicit Instance(StorePtr store) : store_(std::move(store)) {}

  StorePtr store_;
};

}  // namespace talvo::wasm
