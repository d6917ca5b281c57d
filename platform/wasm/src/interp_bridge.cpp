// The stores and the stepping of wabt's interpreter (built as C++17, see interp_bridge.h).
//
// Fuel. wabt has no fuel of its own. Rather than rewriting modules with counter updates at
// function entries and loop heads (which adds several interpreted instructions to every loop
// iteration and counts only approximately), calls here drive wabt's interpreter one step at a
// time: a step is one instruction of wabt's internal instruction stream (the module's
// instructions nearly one for one) and costs one unit, plus one unit per 64 bytes that a bulk
// instruction (memory.fill/copy/init, table.fill/copy/init) moves, so that fuel bounds the work
// of a run and not just its steps. Metering is exact and costs a peek at the next opcode and a
// subtraction per step (about a tenth of wabt's own time per step).
// wabt does not offer its stepping entry points publicly (a call always runs to completion), so
// the few members needed are reached through explicit template instantiation, which the language
// exempts from access checks. This ties the file to wabt's interpreter layout, checked below
// against the version it was written for.
#include "interp_bridge.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "module_reader.h"
#include "wabt/binary-reader.h"
#include "wabt/config.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

static_assert(std::string_view(WABT_VERSION_STRING) == "1.0.32",
              "the stepping of interp_bridge.cpp relies on wabt 1.0.32's interpreter internals");

namespace talvo::wasm::bridge {

namespace wi = wabt::interp;

namespace {

// Access to the private stepping members of wi::Thread.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type access(Tag) { return Member; }
};
struct StepTag {
  using type = wi::RunResult (wi::Thread::*)(wi::Trap::Ptr*);
  friend type access(StepTag);
};
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type access(PushCallTag);
};
struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type access(PushValuesTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type access(PopValuesTag);
};
struct ValueStackTag {
  using type = std::vector<wi::Value> wi::Thread::*;
  friend type access(ValueStackTag);
};
struct FramesTag {
  using type = std::vector<wi::Frame> wi::Thread::*;
  friend type access(FramesTag);
};
struct CodeTag {
  using type = wi::Buffer wi::Istream::*;
  friend type access(CodeTag);
};
template struct Expose<StepTag, &wi::Thread::StepInternal>;
template struct Expose<PushCallTag, &wi::Thread::PushCall>;
template struct Expose<PushValuesTag, &wi::Thread::PushValues>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;
template struct Expose<ValueStackTag, &wi::Thread::values_>;
template struct Expose<FramesTag, &wi::Thread::frames_>;
template struct Expose<CodeTag, &wi::Istream::data_>;

constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6d};
constexpr std::uint64_t kPageBytes = WABT_PAGE_SIZE;
constexpr std::uint64_t kMaxPages32 = 65536;
constexpr std::uint64_t kMaxTableElements32 = 0xffffffffu;
}  // namespace

struct CompiledModule {
  wi::ModuleDesc desc;
};

struct Store {
  explicit Store(const StoreLimits& l, bool m, std::uint64_t f) : limits(l), metered(m), fuel(f) {}

  StoreLimits limits;
  bool metered;
  std::uint64_t fuel;
  wi::Store store{features()};
  wi::Instance::Ptr instance;
  wi::Module::Ptr code_module;
  // Kept for the store's calls; dropped after a failed call, which leaves frames behind.
  std::unique_ptr<wi::Thread> thread;
};

void destroy_store(Store* store) { delete store; }

std::shared_ptr<const CompiledModule> compile(const std::uint8_t* data, std::size_t size, const CompileLimits& limits,
                                              std::string& error) try {
  if (size > limits.max_module_bytes) {
    error = "the module has " + std::to_string(size) + " bytes, more than the limit of " +
            std::to_string(limits.max_module_bytes);
    return nullptr;
  }
  std::vector<std::uint8_t> binary;
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    if (!text_to_binary(data, size, limits.max_block_nesting, binary, error)) return nullptr;
    data = binary.data();
    size = binary.size();
  }
  // A function with more locals than the value stack holds could never run.
  const std::uint64_t max_locals = limits.value_stack_bytes / sizeof(wi::Value);
  if (!check_binary_limits(data, size, limits.max_block_nesting, max_locals, error)) return nullptr;
  auto module = std::make_shared<CompiledModule>();
  wabt::Errors errors;
  if (wabt::Failed(wi::ReadBinaryInterp("", data, size, read_options(), &errors, &module->desc))) {
    error = format_errors(errors, wabt::Location::Type::Binary);
    return nullptr;
  }
  return module;
} catch (const std::bad_alloc&) {
  error = "out of memory while reading the module";
  return nullptr;
}

std::size_t import_count(const CompiledModule& module) { return module.desc.imports.size(); }

namespace {

// Applies the store's limits to this store's copy of the module: memories and tables may not
// start above them, and growth past them fails (memory.grow yields -1) instead of allocating.
bool apply_limits(wi::ModuleDesc& desc, const StoreLimits& limits, std::string& error) {
  if (desc.memories.size() > limits.memories || desc.tables.size() > limits.tables) {
    error = "the module defines more memories or tables than a store allows";
    return false;
  }
  const std::uint64_t max_pages = std::min(limits.memory_bytes / kPageBytes, kMaxPages32);
  for (auto& memory : desc.memories) {
    auto& l = memory.type.limits;
    if (l.initial > max_pages) {
      error = "memory minimum size of " + std::to_string(l.initial) + " pages exceeds the limit of " +
              std::to_string(limits.memory_bytes) + " bytes";
      return false;
    }
    l.max = l.has_max ? std::min(l.max, max_pages) : max_pages;
    l.has_max = true;
  }
  std::uint64_t initial_elements = 0;
  for (const auto& table : desc.tables) initial_elements += table.type.limits.initial;
  if (initial_elements > limits.table_elements) {
    error = "tables of " + std::to_string(initial_elements) + " elements exceed the limit of " +
            std::to_string(limits.table_elements) + " elements";
    return false;
  }
  // Each table may grow by an equal share of what is left, so that all of them together stay
  // within the limit.
  const std::uint64_t share = desc.tables.empty() ? 0 : (limits.table_elements - initial_elements) / desc.tables.size();
  for (auto& table : desc.tables) {
    auto& l = table.type.limits;
    const std::uint64_t cap = std::min(l.initial + share, kMaxTableElements32);
    l.max = l.has_max ? std::min(l.max, cap) : cap;
    l.has_max = true;
  }
  return true;
}

std::string trap_text(const wi::Trap::Ptr& trap) {
  return "trap: " + (trap ? trap->message() : std::string("unknown"));
}

// Bulk instructions (memory.fill, memory.copy, memory.init and their table forms) do work in
// proportion to their length operand: besides their step they cost one unit per this many bytes
// (table elements count as 8), so that fuel bounds the work of a run and not only its steps.
constexpr std::uint64_t kBulkBytesPerUnit = 64;
constexpr std::uint64_t kTableElementBytes = 8;

// The fuel that the bulk instruction `op` costs beyond its step, its length operand on top of
// the value stack.
std::uint64_t bulk_cost(std::uint32_t op, const std::vector<wi::Value>& values) {
  std::uint64_t bytes = 0;
  switch (op) {
    case wabt::Opcode::MemoryInit:
    case wabt::Opcode::MemoryCopy:
    case wabt::Opcode::MemoryFill: bytes = values.back().Get<std::uint32_t>(); break;
    case wabt::Opcode::TableInit:
    case wabt::Opcode::TableCopy:
    case wabt::Opcode::TableFill: bytes = values.back().Get<std::uint32_t>() * kTableElementBytes; break;
    default: break;
  }
  return bytes / kBulkBytesPerUnit;
}

wi::RunResult step_metered(Store& s, wi::Thread& thread, const wi::Func::Ptr& func, const wi::Values& args,
                           wi::Trap::Ptr& trap, std::string& error) {
  const wi::DefinedFunc::Ptr defined{s.store, func.ref()};
  (thread.*access(PushValuesTag{}))(func->type().params, args);
  wi::RunResult result = (thread.*access(PushCallTag{}))(*defined, &trap);
  const auto step = access(StepTag{});
  const auto& values = thread.*access(ValueStackTag{});
  const auto& frames = thread.*access(FramesTag{});
  // Without imports every frame runs code of this one module.
  const std::uint8_t* code = (s.code_module->desc().istream.*access(CodeTag{})).data();
  const std::size_t max_values = s.limits.value_stack_bytes / sizeof(wi::Value);
  while (result == wi::RunResult::Ok) {
    std::uint32_t op;
    std::memcpy(&op, code + frames.back().offset, sizeof op);
    std::uint64_t cost = 1;
    if (op - wabt::Opcode::MemoryInit <= wabt::Opcode::TableFill - wabt::Opcode::MemoryInit) {
      cost += bulk_cost(op, values);
    }
    if (s.fuel < cost) {
      error = "trap: out of fuel";
      return wi::RunResult::Trap;
    }
    s.fuel -= cost;
    result = (thread.*step)(&trap);
    if (values.size() > max_values) {
      error = "trap: value stack exhausted";
      return wi::RunResult::Trap;
    }
  }
  if (result == wi::RunResult::Trap) error = trap_text(trap);
  if (result == wi::RunResult::Exception) error = "trap: uncaught exception";
  return result;
}

bool call_func(Store& s, const wi::Func::Ptr& func, const wi::Values& args, wi::Values& results, std::string& error) {
  if (!s.thread) s.thread = std::make_unique<wi::Thread>(s.store);
  wi::Thread& thread = *s.thread;
  wi::Trap::Ptr trap;
  if (!s.metered) {
    if (wabt::Failed(func->Call(thread, args, results, &trap))) {
      error = trap_text(trap);
      s.thread.reset();
      return false;
    }
    return true;
  }
  if (step_metered(s, thread, func, args, trap, error) != wi::RunResult::Return) {
    s.thread.reset();
    return false;
  }
  (thread.*access(PopValuesTag{}))(func->type().results, &results);
  return true;
}

wi::ValueType to_wabt(ValueType type) {
  switch (type) {
    case ValueType::i32: return wabt::Type::I32;
    case ValueType::i64: return wabt::Type::I64;
    case ValueType::f32: return wabt::Type::F32;
    case ValueType::f64: return wabt::Type::F64;
  }
  return wabt::Type::Void;
}

std::string type_text(const wi::ValueTypes& params, const wi::ValueTypes& results) {
  auto list = [](const wi::ValueTypes& types) {
    std::string text = "(";
    for (std::size_t i = 0; i < types.size(); ++i) text += (i ? ", " : "") + wi::GetName(types[i]);
    return text + ")";
  };
  return list(params) + " -> " + list(results);
}

const wi::ExportDesc* find_export(Store& s, std::string_view name, std::uint32_t& index) {
  const auto& exports = s.store.UnsafeGet<wi::Module>(s.instance->module())->desc().exports;
  for (std::size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].type.name == name) {
      index = static_cast<std::uint32_t>(i);
      return &exports[i];
    }
  }
  return nullptr;
}

wi::Memory::Ptr memory_at(Store& s, std::uint32_t index) {
  return wi::Memory::Ptr{s.store, s.instance->exports().at(index)};
}

}  // namespace

StorePtr instantiate(std::shared_ptr<const CompiledModule> module, const StoreLimits& limits, bool metered,
                     std::uint64_t fuel, std::string& error) try {
  if (limits.instances < 1) {
    error = "the store allows no instance";
    return nullptr;
  }
  StorePtr s(new Store(limits, metered, fuel));
  wi::ModuleDesc desc = module->desc;
  if (!apply_limits(desc, limits, error)) return nullptr;
  // The start function runs here rather than inside wabt's instantiation, so that it runs on fuel.
  std::vector<wi::StartDesc> starts;
  starts.swap(desc.starts);
  s->code_module = wi::Module::New(s->store, std::move(desc));
  wi::Trap::Ptr trap;
  s->instance = wi::Instance::Instantiate(s->store, s->code_module.ref(), {}, &trap);
  if (!s->instance) {
    error = trap_text(trap);
    return nullptr;
  }
  for (const auto& start : starts) {
    const wi::Func::Ptr func{s->store, s->instance->funcs().at(start.func_index)};
    wi::Values results;
    if (!call_func(*s, func, {}, results, error)) return nullptr;
  }
  return s;
} catch (const std::bad_alloc&) {
  error = "out of memory while instantiating the module";
  return nullptr;
}

bool find_function(Store& s, std::string_view name, const std::vector<ValueType>& params,
                   const std::vector<ValueType>& results, std::uint32_t& index, std::string& error) {
  const wi::ExportDesc* desc = find_export(s, name, index);
  if (desc == nullptr || desc->type.type->kind != wabt::ExternalKind::Func) {
    error = "the module exports no function \"" + std::string(name) + "\"";
    return false;
  }
  wi::ValueTypes want_params, want_results;
  for (auto t : params) want_params.push_back(to_wabt(t));
  for (auto t : results) want_results.push_back(to_wabt(t));
  const wi::Func::Ptr func{s.store, s.instance->exports().at(index)};
  if (func->type().params != want_params || func->type().results != want_results) {
    error = "export \"" + std::string(name) + "\" has type " + type_text(func->type().params, func->type().results) +
            ", not " + type_text(want_params, want_results);
    return false;
  }
  return true;
}

bool find_memory(Store& s, std::string_view name, std::uint32_t& index) {
  const wi::ExportDesc* desc = find_export(s, name, index);
  return desc != nullptr && desc->type.type->kind == wabt::ExternalKind::Memory;
}

bool call(Store& s, std::uint32_t function, const std::vector<Value>& args, std::vector<Value>& results,
          std::string& error) try {
  const wi::Func::Ptr func{s.store, s.instance->exports().at(function)};
  const auto& params = func->type().params;
  if (args.size() != params.size()) {
    error = "wrong number of arguments";
    return false;
  }
  wi::Values values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (to_wabt(args[i].type) != params[i]) {
      error = "argument " + std::to_string(i) + " has the wrong type";
      return false;
    }
    wi::Value v;
    switch (args[i].type) {
      case ValueType::i32: v = wi::Value::Make(static_cast<std::uint32_t>(args[i].bits)); break;
      case ValueType::i64: v = wi::Value::Make(static_cast<std::uint64_t>(args[i].bits)); break;
      case ValueType::f32: v = wi::Value::Make(wabt::Bitcast<float>(static_cast<std::uint32_t>(args[i].bits))); break;
      case ValueType::f64: v = wi::Value::Make(wabt::Bitcast<double>(args[i].bits)); break;
    }
    values.push_back(v);
  }
  wi::Values out;
  if (!call_func(s, func, values, out, error)) return false;
  results.clear();
  const auto& types = func->type().results;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (types[i] == wabt::Type::I32) {
      results.push_back({ValueType::i32, out[i].Get<std::uint32_t>()});
    } else if (types[i] == wabt::Type::I64) {
      results.push_back({ValueType::i64, out[i].Get<std::uint64_t>()});
    } else if (types[i] == wabt::Type::F32) {
      results.push_back({ValueType::f32, wabt::Bitcast<std::uint32_t>(out[i].Get<float>())});
    } else if (types[i] == wabt::Type::F64) {
      results.push_back({ValueType::f64, wabt::Bitcast<std::uint64_t>(out[i].Get<double>())});
    } else {
      error = "the function returns a value of an unsupported type";
      return false;
    }
  }
  return true;
} catch (const std::bad_alloc&) {
  error = "trap: out of memory";
  return false;
}

std::uint64_t memory_size(Store& s, std::uint32_t memory) { return memory_at(s, memory)->ByteSize(); }

namespace {
bool check_range(Store& s, std::uint32_t memory, std::uint64_t offset, std::size_t size, std::string& error) {
  const std::uint64_t total = memory_size(s, memory);
  if (offset <= total && size <= total - offset) return true;
  error = "out of bounds memory access: " + std::to_string(size) + " bytes at " + std::to_string(offset) +
          " in a memory of " + std::to_string(total) + " bytes";
  return false;
}
}  // namespace

bool write_memory(Store& s, std::uint32_t memory, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                  std::string& error) {
  if (!check_range(s, memory, offset, size, error)) return false;
  if (size > 0) std::memcpy(memory_at(s, memory)->UnsafeData() + offset, data, size);
  return true;
}

bool read_memory(Store& s, std::uint32_t memory, std::uint64_t offset, std::uint8_t* out, std::size_t size,
                 std::string& error) {
  if (!check_range(s, memory, offset, size, error)) return false;
  if (size > 0) std::memcpy(out, memory_at(s, memory)->UnsafeData() + offset, size);
  return true;
}

std::uint64_t fuel_left(const Store& s) { return s.fuel; }

}  // namespace talvo::wasm::bridge
