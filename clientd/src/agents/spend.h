// Daily spending caps and the reservation of a request's worst-case cost.
//
// Before a chat request leaves the daemon its worst case is reserved against the agent's cap;
// when it ends, the reservation is settled with what the request cost, or released. Every
// operation here takes the spend lock for that one step only, so the day roll-over, the cap test
// and the addition to `reserved` happen together: two requests of one agent can never both pass a
// hard cap that only one of them fits. All sums saturate at 2^128 - 1 and no amount goes below 0.
#pragma once

#include "agents/agents.h"
#include "base/api_error.h"
#include "config/config.h"

#include <talvo/expected.h>
#include <talvo/protocol/amount.h>

#include <memory>
#include <string>
#include <string_view>

namespace talvo::clientd {

// The reserved worst case of one request. Moved, never copied; destroying it unsettled releases
// its cost, so every way a request ends (errors and a dropped connection included) ends the
// reservation too.
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  protocol::MicroUsd cost() const noexcept { return cost_; }
  const std::string& agent_name() const noexcept { return agent_name_; }
  bool settled() const noexcept { return settled_; }

  // Releases the cost and adds `spend` to the agent's spending, at most the cost. Only the first
  // settle or release of a reservation has an effect.
  void settle(protocol::MicroUsd spend);
  // settle(0).
  void release() { settle(protocol::MicroUsd{}); }

 private:
  friend talvo::expected<Reservation, ApiError> reserve_spend(const std::shared_ptr<Agents>& agents,
                                                              const AgentConfig& agent, protocol::MicroUsd cost,
                                                              std::string_view day);
  Reservation(protocol::MicroUsd cost, std::string agent_name, std::shared_ptr<Agents> agents);

  protocol::MicroUsd cost_;
  std::string agent_name_;
  std::shared_ptr<Agents> agents_;  // null once moved from
  bool settled_ = false;
};

// Reserves `cost` for `agent` on `day` ("YYYY-MM-DD", from utc_today just before). An entry
// holding another day first rolls over to `day` with spent 0 (reserved stays: requests still in
// flight from the day before go on counting). Then, with a daily cap:
//  - hard cap: refused when spent + reserved + cost is above the cap (equal is granted);
//  - soft cap: refused once spent has reached the cap, whatever is reserved or asked.
// Without a cap every request is granted. A refusal is 429 daily_cap_reached "agent {} has spent
// {} of its {} daily cap; this request could cost up to {}" (name, spent, cap and cost as
// format_usd_micros writes them); the roll-over and a new entry stay, nothing is reserved.
talvo::expected<Reservation, ApiError> reserve_spend(const std::shared_ptr<Agents>& agents, const AgentConfig& agent,
                                                     protocol::MicroUsd cost, std::string_view day);

// Lowers the agent's `reserved` by `release` (to 0 at least) and raises its `spent` by `add`, on
// whatever day its entry holds; creates an entry with an empty day for a name without one.
void settle_spend(Agents& agents, std::string_view name, protocol::MicroUsd release, protocol::MicroUsd add);

// The agent's spending on `day`: 0 when its entry holds another day (nothing is rolled over).
protocol::MicroUsd spent_today(const Agents& agents, std::string_view name, std::string_view day);

}  // namespace talvo::clientd
