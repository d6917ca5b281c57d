// Policy engine: loads agents' WebAssembly policies and runs one on a request.
//
// A policy module exports `memory`, `alloc(len: i32) -> i32` and `check(ptr: i32, len: i32) ->
// i32` and imports nothing. Each run instantiates it afresh in its own store, asks `alloc` for
// room, copies the input there and calls `check`: 0 lets the request pass, anything else denies
// it with that code. A run has 50,000,000 units of fuel for all it executes, from instantiation
// to the return of `check` (a unit is one interpreter step, and bulk memory instructions pay one
// more per 64 bytes: see talvo/wasm/engine.h).
#pragma once

#include <talvo/error.h>

#include <talvo/wasm/engine.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace talvo::clientd {

inline constexpr std::uint64_t kPolicyFuel = 50'000'000;
// What a policy must accept when it is loaded.
inline constexpr std::string_view kPolicyTrialInput = "{}";

// The resource limits of the store of one run.
struct Limits {
  std::uint64_t memory_bytes = 32 * 1024 * 1024;  // each linear memory; growth past it yields -1
  // All tables together, in elements. Tables are otherwise unbounded, and wabt allocates a whole
  // table at once, so a single table.grow could exhaust the machine's memory.
  std::uint64_t table_elements = 4 * 1024 * 1024;
  std::uint32_t instances = 1;
  std::uint32_t tables = 10'000;
  std::uint32_t memories = 10'000;
};

// One loaded policy; immutable, so any number of runs may use it at once.
struct Policy {
  wasm::Engine engine;  // fuel metering on
  wasm::Module module;  // validated, with no imports
};

// What `check` decided: `denied` exactly when `code` is not 0.
struct PolicyOutcome {
  bool denied;
  std::int32_t code;
  friend bool operator==(const PolicyOutcome&, const PolicyOutcome&) = default;
};

// Reads the policy file at `path` and compiles it. Fails with "reading policy {path}" over the
// operating system's error, or with "policy {path}" over compile_policy's error.
Result<std::shared_ptr<const Policy>> load_policy(const std::filesystem::path& path);

// Compiles a module (binary format when it begins with 00 61 73 6D, otherwise text format as
// UTF-8) and runs it once on "{}", whose decision does not matter. Fails with the interpreter's
// error, with "policy modules may not import anything", or with "policy does not run" over the
// trial run's error.
Result<Policy> compile_policy(std::span<const std::uint8_t> bytes);

// Runs `policy` on `input` in a fresh store and returns the decision of `check`. Synchronous:
// it returns when the module returns, traps or runs out of fuel. Fails with "policy exports no
// memory", "input too large for a policy", "alloc returned a negative pointer", "alloc returned
// a buffer outside memory" (over the memory-access error), or the interpreter's error
// (instantiation, a missing or mistyped `alloc` or `check`, a trap, the exhausted fuel).
Result<PolicyOutcome> run_policy(const Policy& policy, std::span<const std::uint8_t> input);

}  // namespace talvo::clientd
