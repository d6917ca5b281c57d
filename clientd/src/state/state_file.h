// The state file: what the daemon must not forget between runs. Which deployment and sub-account
// the totals belong to, the ledger's wei totals, and each agent's spend for its current day.
//
// The file is pretty-printed JSON with a fixed key order; it is read once at start-up and
// replaced whole, durably, on every save.
#pragma once

#include <talvo/error.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/json_records.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace talvo::clientd {

// One agent's spend on one UTC day.
struct DailySpend {
  std::string day;  // "YYYY-MM-DD"
  protocol::MicroUsd spent_micros;
  friend bool operator==(const DailySpend&, const DailySpend&) = default;
};

struct State {
  std::string deployment;   // "{chain id}:0x{vault}"
  std::string sub_account;  // "0x" and 40 lower-case hex digits
  protocol::Wei verified;
  protocol::Wei acknowledged;
  protocol::Wei abandoned;  // in a saved copy, also every request still pending then
  protocol::Wei last_sent;
  std::map<std::string, DailySpend> agents;  // by name, byte-wise
  friend bool operator==(const State&, const State&) = default;
};

// A state with the given marks, zero totals and no agents.
State fresh_state(std::string deployment, std::string sub_account);

// Reads the state file at `path`. A missing file (or folder on the way) gives a fresh state
// without a message. A file whose deployment or sub-account differs from the given texts (byte
// for byte) logs the warning "saved state belongs to another sub-account or vault; starting
// fresh" and gives a fresh state; the old file stays until the next save replaces it.
// Fails with "reading {path}" over the system's error, or "parsing {path}" over the JSON reader's
// error with its line and column.
Result<State> load_state(const std::filesystem::path& path, std::string_view deployment, std::string_view sub_account);

// Reads a state document (the rules of load_state's parsing: keys in any order, unknown keys
// skipped, duplicates refused, the amount rule of the price list, the array form accepted).
talvo::expected<State, protocol::RecordError> parse_state(std::string_view text);

// The file's exact text: two-space indentation, keys in field order, amounts as decimal strings,
// no line feed after the closing brace.
std::string serialize_state(const State& state);

// Replaces the state file with `state` durably (see talvo/os/durable.h). Blocking: run it on the
// blocking pool. Fails with the system's error; the old file is then unchanged.
Result<void> save_state(const std::filesystem::path& path, const State& state);

}  // namespace talvo::clientd
