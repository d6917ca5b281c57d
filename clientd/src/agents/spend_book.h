// The agents' spending of the current day, behind the spend lock.
#pragma once

#include "state/state_file.h"

#include <talvo/protocol/amount.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvo::clientd {

// One agent's spending, as the spend map holds it.
struct AgentSpend {
  protocol::MicroUsd spent;     // settled on `day`
  protocol::MicroUsd reserved;  // worst cases of requests still in flight, whatever day they began
  std::string day;              // "YYYY-MM-DD"; empty for an entry that a settlement created
  friend bool operator==(const AgentSpend&, const AgentSpend&) = default;
};

// Hashing of names for lookups by string_view without building a std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
template <class Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// Spend entries by agent name (exact, case-sensitive bytes). Entries are never removed. Each call
// holds the lock for its own step only; nothing under it waits.
class SpendBook {
 public:
  // Every saved entry becomes {spent_micros, reserved 0, day}, unchecked.
  explicit SpendBook(const std::map<std::string, DailySpend>& saved);

  // Runs `step(AgentSpend&)` under the lock on the entry of `name`, created as {0, 0, ""} when
  // missing, and returns what it returns. `step` must be short and must not wait or lock.
  template <class Step>
  decltype(auto) update(std::string_view name, Step&& step) {
    std::lock_guard lock(lock_);
    return std::forward<Step>(step)(entry(name));
  }

  // A copy of the entry of `name`, or nothing.
  std::optional<AgentSpend> find(std::string_view name) const;

  // {day, spent} of every entry, ordered by name outside the lock.
  std::map<std::string, DailySpend> snapshot() const;

 private:
  AgentSpend& entry(std::string_view name);  // under lock_

  mutable std::mutex lock_;
  NameMap<AgentSpend> entries_;
};

}  // namespace talvo::clientd
