/*
 * reserve_spend works under the spend lock: it rolls the agent's entry to the given day, checks
 * the cap and adds the cost to reserved. It then returns a Reservation that keeps the table alive.
 * settle takes the cost out of reserved and adds at most the cost to spent, and only the first
 * call does so. Destruction and move-assignment call release().
 */
#include "agents/spend.h"

#include "agents/day.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace talvo::clientd {

using protocol::MicroUsd;

Reservation::Reservation(MicroUsd cost, std::string agent_name, std::shared_ptr<Agents> agents)
    : cost_(cost), agent_name_(std::move(agent_name)), agents_(std::move(agents)) {}

Reservation::Reservation(Reservation&& other) noexcept
    : cost_(other.cost_),
      agent_name_(std::move(other.agent_name_)),
      agents_(std::move(other.agents_)),
      settled_(std::exchange(other.settled_, true)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The reservation this object holds is released before it takes over the other's.
    release();
    cost_ = other.cost_;
    agent_name_ = std::move(other.agent_name_);
    agents_ = std::move(other.agents_);
    settled_ = std::exchange(other.settled_, true);
  }
  return *this;
}

Reservation::~Reservation() { release(); }

void Reservation::settle(MicroUsd spend) {
  if (settled_ || !agents_) return;
  settled_ = true;
  // Spend is clamped to the reserved cost. For a cost of 500 and spend of 700, 500 is released and
  // 500 added to spent.
  settle_spend(*agents_, agent_name_, cost_, std::min(spend, cost_));
}

namespace {

// Whether the cap admits `cost` on top of `entry` (whose day is today already).
bool cap_admits(const AgentConfig& agent, const AgentSpend& entry, MicroUsd cost) {
  if (!agent.daily_cap) return true;
  // Without a hard cap, only spent is checked, so the request that crosses the cap is admitted.
  // For example, with a cap of 1,000,000 and 999,999 spent, a 5,000 request still passes.
  if (!agent.hard_cap) return entry.spent < *agent.daily_cap;
  // With a hard cap, spent, reserved and the cost must fit together. The sums saturate, so an
  // overflow cannot wrap around into an admission.
  return entry.spent.saturating_add(entry.reserved).saturating_add(cost) <= *agent.daily_cap;
}

ApiError cap_reached(const AgentConfig& agent, MicroUsd spent, MicroUsd cost) {
  return api_error(
      ErrorCode::DailyCapReached,
      fmt::format("agent {} has spent {} of its {} daily cap; this request could cost up to {}", agent.name,
                  format_usd_micros(spent), format_usd_micros(*agent.daily_cap), format_usd_micros(cost)));
}

}  // namespace

talvo::expected<Reservation, ApiError> reserve_spend(const std::shared_ptr<Agents>& agents, const AgentConfig& agent,
                                                     MicroUsd cost, std::string_view day) {
  struct Decision {
    bool granted;
    MicroUsd spent;
  };
  const Decision decision = agents->spend().update(agent.name, [&](AgentSpend& entry) {
    // A new day resets spent but keeps reserved, because reservations made yesterday are still
    // released against this entry.
    if (entry.day != day) {
      entry.day = day;
      entry.spent = MicroUsd{};
    }
    const bool granted = cap_admits(agent, entry, cost);
    if (granted) entry.reserved = entry.reserved.saturating_add(cost);
    return Decision{granted, entry.spent};
  });
  if (!decision.granted) return talvo::unexpected(cap_reached(agent, decision.spent, cost));
  return Reservation(cost, agent.name, agents);
}

void settle_spend(Agents& agents, std::string_view name, MicroUsd release, MicroUsd add) {
  agents.spend().update(name, [&](AgentSpend& entry) {
    // The subtraction saturates, so reserved never falls below zero.
    entry.reserved = entry.reserved.saturating_sub(release);
    entry.spent = entry.spent.saturating_add(add);
  });
}

MicroUsd spent_today(const Agents& agents, std::string_view name, std::string_view day) {
  // update() would create an entry; a read must change nothing.
  const auto entry = agents.spend().find(name);
  // An entry from an earlier day counts as nothing spent today.
  return entry && entry->day == day ? entry->spent : MicroUsd{};
}

}  // namespace talvo::clientd
