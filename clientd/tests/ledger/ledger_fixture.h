// A ledger, an agent table with one uncapped agent and a state-change notice, and admission of
// requests at fixed prices.
#pragma once

#include "agents/spend.h"
#include "base/signals.h"
#include "ledger/in_flight.h"
#include "ledger/ledger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace talvo::protocol {

// Amounts in decimal in failure messages.
template <class Unit>
void PrintTo(const Amount<Unit>& amount, std::ostream* out) {
  *out << amount.to_string();
}

}  // namespace talvo::protocol

namespace talvo::clientd::testing {

using protocol::MicroUsd;
using protocol::Wei;

inline constexpr std::string_view kDay = "2026-03-02";
// 2,500 dollars per ETH: a raw price (10^-12 dollars) is worth 400 wei.
inline constexpr protocol::U128 kRate = 2'500'000'000;

// 3 and 15 dollars per million tokens; 6 and 30 above 1,000 input tokens.
inline protocol::ModelPrice sample_price() {
  return protocol::ModelPrice{MicroUsd(3'000'000), MicroUsd(15'000'000),
                              protocol::LongContextPrice{1'000, MicroUsd(6'000'000), MicroUsd(30'000'000)}};
}

inline boost::asio::awaitable<void> wait_once(Notify notice, bool* woken) {
  co_await notice.notified();
  *woken = true;
}

class LedgerFixture : public ::testing::Test {
 protected:
  explicit LedgerFixture(Ledger initial = {}) : ledger_(std::make_shared<SharedLedger>(std::move(initial))) {}

  // Admits a request of `priced` terms, its cost reserved for agent "a".
  InFlight admit(PricedRequest priced) {
    auto reservation = reserve_spend(agents_, agent_, priced.cost, kDay);
    EXPECT_TRUE(reservation);
    return admit_in_flight(ledger_, notice_, std::move(priced), std::move(reservation).value());
  }
  InFlight admit(protocol::U128 wei_max, protocol::U128 cost = 1'000'000, std::uint64_t input_tokens = 100) {
    return admit(PricedRequest{sample_price(), MicroUsd(kRate), Wei(wei_max), MicroUsd(cost), input_tokens});
  }

  AgentSpend spend() const { return agents_->spend().find("a").value_or(AgentSpend{}); }
  // The record itself, for single-threaded tests.
  Ledger& ledger() {
    return ledger_->with_lock([](Ledger& ledger) -> Ledger& { return ledger; });
  }

  // Whether a state-change notice was given since the last call (it is consumed).
  bool take_notice() {
    boost::asio::io_context io;
    bool woken = false;
    boost::asio::co_spawn(io, wait_once(notice_, &woken), boost::asio::detached);
    io.poll();
    const bool stored = woken;
    if (!woken) {
      notice_.notify();  // ends the wait, so that nothing outlives the io_context
      io.poll();
    }
    return stored;
  }

  std::shared_ptr<SharedLedger> ledger_;
  Notify notice_;
  AgentConfig agent_{"a", std::nullopt, std::nullopt, true, std::nullopt};
  std::shared_ptr<Agents> agents_ =
      std::make_shared<Agents>(std::map<std::string, AgentConfig>{{"a", agent_}},
                               NameMap<std::shared_ptr<const Policy>>{}, std::map<std::string, DailySpend>{});
};

}  // namespace talvo::clientd::testing
