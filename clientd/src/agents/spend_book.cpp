/*
 * Keeps each agent's spend entry in one hash map behind one mutex: update and find lock for a
 * single step, entry expects the caller to hold the lock, and snapshot copies under the lock and
 * sorts after releasing it.
 */
#include "agents/spend_book.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace talvo::clientd {

SpendBook::SpendBook(const std::map<std::string, DailySpend>& saved) {
  entries_.reserve(saved.size());
  for (const auto& [name, daily] : saved) {
    entries_.emplace(name, AgentSpend{daily.spent_micros, protocol::MicroUsd{}, daily.day});
  }
}

AgentSpend& SpendBook::entry(std::string_view name) {
  if (auto found = entries_.find(name); found != entries_.end()) return found->second;
  // Reached only on a miss, so a name is copied into a std::string just when a new {0, 0, ""}
  // entry is made.
  return entries_.try_emplace(std::string(name)).first->second;
}

std::optional<AgentSpend> SpendBook::find(std::string_view name) const {
  std::lock_guard lock(lock_);
  auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, DailySpend> SpendBook::snapshot() const {
  std::vector<std::pair<std::string, DailySpend>> copy;
  {
    std::lock_guard lock(lock_);
    copy.reserve(entries_.size());
    for (const auto& [name, spend] : entries_) copy.emplace_back(name, DailySpend{spend.day, spend.spent});
  }
  return {std::make_move_iterator(copy.begin()), std::make_move_iterator(copy.end())};
}

}  // namespace talvo::clientd
