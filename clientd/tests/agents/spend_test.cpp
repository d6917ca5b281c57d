/*
 * Tests each agent's daily spending. reserve_spend checks a cost against the daily cap and holds
 * it as reserved until its Reservation settles it into spent or gives it back. settle_spend moves
 * amounts directly, and spent_today reads one day's spending. A hard cap counts spent plus
 * reserved plus the cost, a soft cap only the spending, and the sums stop at the largest U128.
 */
#include "agents/spend.h"

#include "agents/day.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace talvo::clientd {

// Lets gtest print AgentSpend in failure messages; it lives in talvo::clientd, outside the
// anonymous namespace, so argument-dependent lookup finds it.
void PrintTo(const AgentSpend& spend, std::ostream* out) {
  *out << "{spent " << spend.spent.to_string() << ", reserved " << spend.reserved.to_string() << ", day \"" << spend.day
       << "\"}";
}

namespace {

using protocol::kU128Max;
using protocol::MicroUsd;

constexpr std::string_view kToday = "2026-03-02";
constexpr std::string_view kYesterday = "2026-03-01";

AgentConfig capped(std::optional<protocol::U128> cap, bool hard = true) {
  AgentConfig agent;
  agent.name = "a";
  if (cap) agent.daily_cap = MicroUsd(*cap);
  agent.hard_cap = hard;
  return agent;
}

// A table holding `agent`, its saved spending `spent` on `day`.
std::shared_ptr<Agents> table(const AgentConfig& agent, protocol::U128 spent = 0, std::string_view day = kToday) {
  std::map<std::string, DailySpend> saved;
  // Zero spending saves no entry, so table(agent) starts with none for the agent.
  if (spent != 0) saved[agent.name] = DailySpend{std::string(day), MicroUsd(spent)};
  return std::make_shared<Agents>(std::map<std::string, AgentConfig>{{agent.name, agent}},
                                  NameMap<std::shared_ptr<const Policy>>{}, saved);
}

AgentSpend entry(const Agents& agents, std::string_view name = "a") {
  return agents.spend().find(name).value_or(AgentSpend{MicroUsd(999), MicroUsd(999), "(none)"});
}

Reservation reserve_ok(const std::shared_ptr<Agents>& agents, const AgentConfig& agent, protocol::U128 cost,
                       std::string_view day = kToday) {
  auto reservation = reserve_spend(agents, agent, MicroUsd(cost), day);
  EXPECT_TRUE(reservation) << reservation.error().message;
  return std::move(reservation).value();
}

TEST(ReserveSpend, AHardCapCountsSpentReservedAndTheCost) {
  const AgentConfig agent = capped(5'000'000);
  const auto agents = table(agent, 4'000'000);
  const Reservation held = reserve_ok(agents, agent, 500'000);
  const Reservation fits = reserve_ok(agents, agent, 0);

  // Traced: spent 4'000'000 plus reserved 500'000 plus cost 500'001 makes 5'000'001, one past the
  // 5'000'000 cap; a cost of 500'000 reaches exactly 5'000'000 and is granted.
  auto refused = reserve_spend(agents, agent, MicroUsd(500'001), kToday);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), api_error(ErrorCode::DailyCapReached,
                                       "agent a has spent $4.00 of its $5.00 daily cap; this request could cost up "
                                       "to $0.50"));
  EXPECT_EQ(entry(*agents).reserved, MicroUsd(500'000));  // nothing reserved by the refusal

  const Reservation last = reserve_ok(agents, agent, 500'000);  // exactly the cap
  EXPECT_EQ(entry(*agents).reserved, MicroUsd(1'000'000));
}

TEST(ReserveSpend, CapsDecideByTheirKind) {
  // Traced cases: a hard cap of 0 grants a cost of 0, but a soft cap of 0 refuses even that,
  // because the spending has already reached the cap. With cap kU128Max - 1, spent kU128Max - 1
  // and reserved 1, the sum stops at kU128Max, which is past the cap.
  const struct {
    std::optional<protocol::U128> cap;
    bool hard;
    protocol::U128 spent;
    protocol::U128 reserved;
    protocol::U128 cost;
    bool granted;
  } cases[] = {
      {5'000'000, false, 4'999'999, 0, kU128Max, true},  // a soft cap looks at the spending alone
      {5'000'000, false, 4'999'999, 9'000'000, 1, true},
      {5'000'000, false, 5'000'000, 0, 0, false},
      {0, true, 0, 0, 0, true},
      {0, true, 0, 0, 1, false},
      {0, false, 0, 0, 0, false},
      {std::nullopt, true, kU128Max, kU128Max, kU128Max, true},
      {std::nullopt, false, kU128Max, 0, 1, true},
      {kU128Max, true, kU128Max - 1, 0, 2, true},  // the sum stops at the largest value, which fits
      {kU128Max - 1, true, kU128Max - 1, 1, kU128Max, false},
  };
  for (const auto& c : cases) {
    const AgentConfig agent = capped(c.cap, c.hard);
    const auto agents = table(agent, c.spent);
    // Settling zero amounts makes sure an entry exists even when spent is 0 and none was saved, so
    // the update on the next line has one to set reserved on.
    settle_spend(*agents, "a", MicroUsd{}, MicroUsd{});
    agents->spend().update("a", [&](AgentSpend& spend) { spend.reserved = MicroUsd(c.reserved); });
    auto reservation = reserve_spend(agents, agent, MicroUsd(c.cost), kToday);
    EXPECT_EQ(reservation.has_value(), c.granted)
        << "cap " << (c.cap ? protocol::format_u128(*c.cap) : "none") << (c.hard ? " hard" : " soft") << ", spent "
        << protocol::format_u128(c.spent) << ", cost " << protocol::format_u128(c.cost);
    if (!reservation) {
      EXPECT_EQ(reservation.error().code, ErrorCode::DailyCapReached);
    }
  }
}

TEST(ReserveSpend, TheRefusalWritesTheCostInCents) {
  const AgentConfig agent = capped(0);
  // 9'999 micros is under one cent, so the cost shows as $0.00.
  auto refused = reserve_spend(table(agent), agent, MicroUsd(9'999), kToday);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "agent a has spent $0.00 of its $0.00 daily cap; this request could cost up to $0.00");
}

TEST(ReserveSpend, TheFirstReservationOfADayRollsTheSpendingOver) {
  using namespace std::chrono;
  const auto midnight = system_clock::time_point(seconds(1'772'409'600));  // 2026-03-02 00:00:00 UTC
  const std::string yesterday = utc_date(midnight - microseconds(1));
  const std::string today = utc_date(midnight);
  ASSERT_EQ(yesterday, kYesterday);
  ASSERT_EQ(today, kToday);

  const AgentConfig agent = capped(5'000'000);
  const auto agents = table(agent, 4'990'000, yesterday);
  const Reservation overnight = reserve_ok(agents, agent, 10'000, yesterday);
  EXPECT_EQ(spent_today(*agents, "a", today), MicroUsd(0));  // a read rolls nothing over
  EXPECT_EQ(entry(*agents), (AgentSpend{MicroUsd(4'990'000), MicroUsd(10'000), yesterday}));

  // The reservation made with yesterday's date rolled nothing over. This first one dated today
  // resets spent to 0 but keeps yesterday's 10'000 reserved, so 4'990'000 more reaches the
  // 5'000'000 cap exactly.
  const Reservation morning = reserve_ok(agents, agent, 4'990'000, today);
  EXPECT_EQ(entry(*agents), (AgentSpend{MicroUsd(0), MicroUsd(5'000'000), today}));
  EXPECT_FALSE(reserve_spend(agents, agent, MicroUsd(1), today));  // yesterday's request still counts
}

TEST(ReserveSpend, ARefusalKeepsTheRollOverAndTheNewEntry) {
  const AgentConfig agent = capped(0);
  const auto agents = table(agent, 7, kYesterday);
  // Even though it is refused, the reservation dated today first rolls the entry over, dropping
  // yesterday's 7 spent.
  EXPECT_FALSE(reserve_spend(agents, agent, MicroUsd(1), kToday));
  EXPECT_EQ(entry(*agents), (AgentSpend{MicroUsd(0), MicroUsd(0), std::string(kToday)}));

  AgentConfig newcomer = capped(0);
  newcomer.name = "new";
  EXPECT_FALSE(reserve_spend(agents, newcomer, MicroUsd(1), kToday));
  EXPECT_EQ(entry(*agents, "new"), (AgentSpend{MicroUsd(0), MicroUsd(0), std::string(kToday)}));
}

TEST(Reservation, EveryEndGivesTheReservedCostBack) {
  const AgentConfig agent = capped(std::nullopt);
  const auto agents = table(agent, 1'000);
  const Reservation other = reserve_ok(agents, agent, 50);
  const AgentSpend before = entry(*agents);
  // The other reservation's 50 stays reserved throughout; settling adds the settled amount to
  // spent, but no more than the reserved 300'000, and frees that cost, and a second settle changes
  // nothing.
  const AgentSpend settled{MicroUsd(1'000 + 120'000), MicroUsd(50), std::string(kToday)};
  const AgentSpend capped_at_cost{MicroUsd(1'000 + 300'000), MicroUsd(50), std::string(kToday)};

  const struct {
    std::string_view end;
    void (*finish)(Reservation&);
    AgentSpend after;
  } cases[] = {
      {"settled", [](Reservation& r) { r.settle(MicroUsd(120'000)); }, settled},
      {"settled above its cost", [](Reservation& r) { r.settle(MicroUsd(900'000)); }, capped_at_cost},
      {"settled twice",
       [](Reservation& r) {
         r.settle(MicroUsd(120'000));
         r.settle(MicroUsd(120'000));
       },
       settled},
      {"released", [](Reservation& r) { r.release(); }, before},
      {"dropped", [](Reservation&) {}, before},
      {"moved, then dropped", [](Reservation& r) { Reservation moved = std::move(r); }, before},
  };
  for (const auto& c : cases) {
    {
      Reservation reservation = reserve_ok(agents, agent, 300'000);
      EXPECT_EQ(entry(*agents).reserved, MicroUsd(300'050)) << c.end;
      c.finish(reservation);
    }
    EXPECT_EQ(entry(*agents), c.after) << c.end;
    // Restores the entry so every case starts from spent 1'000 and reserved 50.
    agents->spend().update("a", [&](AgentSpend& spend) { spend = before; });
  }
}

TEST(SettleSpend, NeverGoesBelowZeroNorPastTheLargestAmount) {
  const AgentConfig agent = capped(std::nullopt);
  const auto agents = table(agent, kU128Max - 1, kYesterday);
  // Settlement stops at both ends: reserved 0 minus 5 gives 0, and spent kU128Max - 1 plus 3 gives
  // the largest value; the entry's day is not rolled over.
  settle_spend(*agents, "a", MicroUsd(5), MicroUsd(3));
  EXPECT_EQ(entry(*agents), (AgentSpend{MicroUsd::max(), MicroUsd(0), std::string(kYesterday)}));

  // A settlement for a name without an entry creates one with an empty day.
  settle_spend(*agents, "gone", MicroUsd(1), MicroUsd(42));
  EXPECT_EQ(entry(*agents, "gone"), (AgentSpend{MicroUsd(42), MicroUsd(0), ""}));
  // spent_today gives 0 when the entry's day differs from the day asked, as with the empty day
  // here, and also for a name with no entry, which it does not create.
  EXPECT_EQ(spent_today(*agents, "gone", kToday), MicroUsd(0));
  EXPECT_EQ(spent_today(*agents, "a", kYesterday), MicroUsd::max());
  EXPECT_EQ(spent_today(*agents, "nobody", kToday), MicroUsd(0));
  EXPECT_FALSE(agents->spend().find("nobody"));
}

}  // namespace
}  // namespace talvo::clientd
