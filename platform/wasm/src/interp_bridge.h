// The narrow seam between the engine's public interface and wabt's interpreter.
//
// wabt's interpreter headers do not compile as C++20 or later with g++ 12, so everything that
// touches wabt lives in interp_bridge.cpp (stores, calls, fuel) and module_reader.cpp (text and
// binary reading), both built as C++17. This header is the only thing both sides see: it must stay valid C++17 and must
// not mention wabt or talvo::expected (whose definition differs between language modes). Failures come back as `false`
// or a null pointer with the interpreter's message in `error`.
#pragma once

#include <talvo/handle.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::wasm::bridge {

struct CompileLimits {
  std::size_t max_module_bytes;
  std::uint32_t max_block_nesting;
  std::uint64_t value_stack_bytes;  // functions with more locals than fit are refused
};

struct StoreLimits {
  std::uint64_t memory_bytes;
  std::uint64_t table_elements;
  std::uint32_t tables;
  std::uint32_t memories;
  std::uint32_t instances;
  std::uint64_t value_stack_bytes;
};

enum class ValueType : std::uint8_t { i32, i64, f32, f64 };

struct Value {
  ValueType type;
  std::uint64_t bits;  // the value's bit pattern, zero-extended
};

struct CompiledModule;

// Reads a module (binary by its magic bytes, otherwise UTF-8 text), checks it against `limits`
// and validates it. The result is immutable and may be shared between threads.
std::shared_ptr<const CompiledModule> compile(const std::uint8_t* data, std::size_t size, const CompileLimits& limits,
                                              std::string& error);

// The binary form of a module in the text format (UTF-8), with its nesting checked first.
bool text_to_binary(const std::uint8_t* data, std::size_t size, std::uint32_t max_block_nesting,
                    std::vector<std::uint8_t>& out, std::string& error);

std::size_t import_count(const CompiledModule& module);

// Declared again in engine.h, which owns a store without seeing this header.
struct Store;
void destroy_store(Store* store);
using StorePtr = talvo::Handle<Store, destroy_store>;

// A fresh store holding one instance of `module`, its start function run on `fuel` units (one
// unit per interpreter step). With `metered` false, nothing is counted.
StorePtr instantiate(std::shared_ptr<const CompiledModule> module, const StoreLimits& limits, bool metered,
                     std::uint64_t fuel, std::string& error);

// Export lookups: an index usable with call() / the memory functions.
bool find_function(Store& store, std::string_view name, const std::vector<ValueType>& params,
                   const std::vector<ValueType>& results, std::uint32_t& index, std::string& error);
bool find_memory(Store& store, std::string_view name, std::uint32_t& index);

bool call(Store& store, std::uint32_t function, const std::vector<Value>& args, std::vector<Value>& results,
          std::string& error);

std::uint64_t memory_size(Store& store, std::uint32_t memory);
bool write_memory(Store& store, std::uint32_t memory, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                  std::string& error);
bool read_memory(Store& store, std::uint32_t memory, std::uint64_t offset, std::uint8_t* out, std::size_t size,
                 std::string& error);

std::uint64_t fuel_left(const Store& store);

}  // namespace talvo::wasm::bridge
