// One request's money path as the chat road takes it: reserve the worst case against the
// agent's hard cap, admit it to the ledger as pending, then settle the gateway's charge with the
// usage it reported (which settles the agent's spend and gives the state-change notice). All
// threads share one agent, one ledger and one notice, so the multi-threaded rows show what the
// spend lock, the ledger lock and the notice cost under contention; compare their total
// items_per_second with the single thread's. The day text is fixed: the chat road computes it
// with utc_today, whose cost (a clock read and a format) is measured on its own.
#include "agents/day.h"
#include "agents/spend.h"
#include "ledger/in_flight.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace talvo::clientd;
using talvo::protocol::MicroUsd;
using talvo::protocol::Wei;

struct Money {
  AgentConfig agent{"agent", std::nullopt, MicroUsd::max(), true, std::nullopt};
  std::shared_ptr<Agents> agents =
      std::make_shared<Agents>(std::map<std::string, AgentConfig>{{"agent", agent}},
                               NameMap<std::shared_ptr<const Policy>>{}, std::map<std::string, DailySpend>{});
  std::shared_ptr<SharedLedger> ledger = std::make_shared<SharedLedger>();
  Notify state_changed;
  PricedRequest priced{talvo::protocol::ModelPrice{MicroUsd(3'000'000), MicroUsd(15'000'000), std::nullopt},
                       MicroUsd(2'500'000'000), Wei(25'776'000'000'000), MicroUsd(64'440), 1'000};
};

Money& shared_money() {
  static Money money;
  return money;
}

void BM_ReserveAdmitSettle(benchmark::State& state) {
  Money& money = shared_money();
  const talvo::protocol::TokenUsage usage{900, 300};
  for (auto _ : state) {
    auto reservation = reserve_spend(money.agents, money.agent, money.priced.cost, "2026-03-02");
    if (!reservation) std::abort();
    InFlight in_flight =
        admit_in_flight(money.ledger, money.state_changed, money.priced, std::move(reservation).value());
    auto settled = settle_charge(std::move(in_flight), Wei(1'000), Wei(0), usage);
    benchmark::DoNotOptimize(settled);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveAdmitSettle)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_UtcToday(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utc_today());
}
BENCHMARK(BM_UtcToday);

}  // namespace

BENCHMARK_MAIN();
