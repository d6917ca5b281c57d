#include "policy/policy.h"

#include <talvo/handle.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace talvo::clientd {

namespace {

const wasm::FuncType kAllocType{{wasm::ValueType::i32}, {wasm::ValueType::i32}};
const wasm::FuncType kCheckType{{wasm::ValueType::i32, wasm::ValueType::i32}, {wasm::ValueType::i32}};

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// The standard library's functions may not be named by address; this one may.
void close_file(std::FILE* file) { std::fclose(file); }

// The file's bytes, read up to one byte past the largest module the engine takes, so that a
// huge file is refused by size without being read whole.
Result<std::vector<std::uint8_t>> read_module_file(const std::filesystem::path& path) {
#ifdef _WIN32
  // The narrow fopen takes the ANSI code page; the path's own wide form reaches every file.
  talvo::Handle<std::FILE, close_file> file(_wfopen(path.c_str(), L"rb"));
#else
  talvo::Handle<std::FILE, close_file> file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file) return fail(os_error(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  while (bytes.size() <= wasm::kMaxModuleBytes) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return fail(os_error(errno ? errno : EIO));
  return bytes;
}

wasm::StoreLimits store_limits(const Limits& limits) {
  return {.memory_bytes = limits.memory_bytes,
          .table_elements = limits.table_elements,
          .tables = limits.tables,
          .memories = limits.memories,
          .instances = limits.instances};
}

template <class T>
Result<T> from_engine(wasm::Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

Result<std::int32_t> call_i32(wasm::Instance& instance, wasm::Function function,
                              std::initializer_list<wasm::Value> args) {
  auto results = instance.call(function, std::span<const wasm::Value>(args.begin(), args.size()));
  if (!results) return fail(std::move(results.error()));
  return results->front().as_i32();
}

}  // namespace

Result<std::shared_ptr<const Policy>> load_policy(const std::filesystem::path& path) {
  auto bytes = with_context(read_module_file(path), fmt::format("reading policy {}", path.string()));
  if (!bytes) return talvo::unexpected(std::move(bytes.error()));
  auto policy = with_context(compile_policy(*bytes), fmt::format("policy {}", path.string()));
  if (!policy) return talvo::unexpected(std::move(policy.error()));
  return std::make_shared<const Policy>(std::move(*policy));
}

Result<Policy> compile_policy(std::span<const std::uint8_t> bytes) {
  const wasm::Engine engine{.fuel_metering = true};
  auto module = from_engine(wasm::Module::compile(engine, bytes));
  if (!module) return talvo::unexpected(std::move(module.error()));
  if (module->import_count() != 0) return fail("policy modules may not import anything");
  Policy policy{engine, std::move(*module)};
  const auto trial =
      std::span(reinterpret_cast<const std::uint8_t*>(kPolicyTrialInput.data()), kPolicyTrialInput.size());
  auto outcome = with_context(run_policy(policy, trial), "policy does not run");
  if (!outcome) return talvo::unexpected(std::move(outcome.error()));
  return policy;
}

Result<PolicyOutcome> run_policy(const Policy& policy, std::span<const std::uint8_t> input) {
  // Steps 1 to 3: a fresh store with its limits and the whole run's fuel, and the instance.
  auto instance = from_engine(wasm::Instance::instantiate(policy.module, store_limits(Limits{}), kPolicyFuel));
  if (!instance) return talvo::unexpected(std::move(instance.error()));
  auto alloc = from_engine(instance->function("alloc", kAllocType));
  if (!alloc) return talvo::unexpected(std::move(alloc.error()));
  auto check = from_engine(instance->function("check", kCheckType));
  if (!check) return talvo::unexpected(std::move(check.error()));
  const auto memory = instance->memory("memory");
  if (!memory) return fail("policy exports no memory");
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("input too large for a policy");
  }
  const auto length = static_cast<std::int32_t>(input.size());
  auto offset = call_i32(*instance, *alloc, {wasm::Value::i32(length)});
  if (!offset) return talvo::unexpected(std::move(offset.error()));
  if (*offset < 0) return fail("alloc returned a negative pointer");
  if (auto written = instance->write(*memory, static_cast<std::uint64_t>(*offset), input); !written) {
    return talvo::unexpected(Error(std::move(written.error())).context("alloc returned a buffer outside memory"));
  }
  auto code = call_i32(*instance, *check, {wasm::Value::i32(*offset), wasm::Value::i32(length)});
  if (!code) return talvo::unexpected(std::move(code.error()));
  // The store, its instance and memory go with `instance` here.
  return PolicyOutcome{.denied = *code != 0, .code = *code};
}

}  // namespace talvo::clientd
