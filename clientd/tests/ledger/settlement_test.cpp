#include "ledger_fixture.h"

#include "ledger/charge_math.h"

#include <gtest/gtest.h>

#include <optional>

namespace talvo::clientd {
namespace {

using protocol::kU128Max;
using protocol::MicroUsd;
using protocol::ModelPrice;
using protocol::TokenUsage;
using protocol::Wei;
using testing::kRate;
using testing::sample_price;

class Settlement : public testing::LedgerFixture {};

TEST_F(Settlement, TheChargeMayBeWhatTheUsageCostsCappedAtTheWorstCase) {
  const ModelPrice huge{MicroUsd(kU128Max / 2), MicroUsd(1), std::nullopt};
  const ModelPrice rich{MicroUsd(protocol::U128{1} << 100), MicroUsd(0), std::nullopt};
  const ModelPrice cheap{MicroUsd(1), MicroUsd(1), std::nullopt};
  constexpr protocol::U128 kWorst = 10'000'000'000'000;
  const struct {
    std::string_view name;
    ModelPrice price;
    protocol::U128 rate;
    std::optional<TokenUsage> usage;
    protocol::U128 allowed;
    protocol::U128 spend;  // of a cost of 1,000,000 micro-dollars
  } cases[] = {
      {"no usage", sample_price(), kRate, std::nullopt, kWorst, 1'000'000},
      // 100 x 3 + 50 x 15 dollars per million tokens: 1,050 micro-dollars or 420,000,000,000 wei.
      {"usage", sample_price(), kRate, TokenUsage{100, 50}, 420'000'000'000, 1'050},
      {"input at the threshold", sample_price(), kRate, TokenUsage{1'000, 0}, 1'200'000'000'000, 3'000},
      {"input above it", sample_price(), kRate, TokenUsage{1'001, 0}, 2'402'400'000'000, 6'006},
      {"usage above the worst case", sample_price(), kRate, TokenUsage{1'000'000, 0}, kWorst, 1'000'000},
      {"rate 0", sample_price(), 0, TokenUsage{100, 50}, kWorst, 1'050},
      {"a price that overflows", huge, kRate, TokenUsage{3, 0}, kWorst, 1'000'000},
      {"wei that overflow", rich, kRate, TokenUsage{1, 0}, kWorst, 1'000'000},
      {"wei rounded up", sample_price(), 7'000'000'000'000, TokenUsage{1, 0}, 428'572, 3},
      {"both rounded up", cheap, kRate, TokenUsage{1, 0}, 400, 1},
  };
  for (const auto& c : cases) {
    const PricedRequest priced{c.price, MicroUsd(c.rate), Wei(kWorst), MicroUsd(1'000'000), 100};
    const Ledger& book = ledger();

    const Wei verified = book.verified;
    EXPECT_EQ(settle_charge(admit(priced), Wei(c.allowed + 1), Wei(0), c.usage),
              talvo::unexpected(Overcharge::charge(Wei(c.allowed + 1), Wei(c.allowed))))
        << c.name;
    EXPECT_EQ(book.verified, verified) << c.name;

    const MicroUsd spent = spend().spent;
    EXPECT_TRUE(settle_charge(admit(priced), Wei(c.allowed), Wei(0), c.usage)) << c.name;
    EXPECT_EQ(book.verified, verified.saturating_add(Wei(c.allowed))) << c.name;
    EXPECT_EQ(spend().spent, spent.saturating_add(MicroUsd(c.spend))) << c.name;
    EXPECT_TRUE(book.pending.empty()) << c.name;
  }
  EXPECT_EQ(spend().reserved, MicroUsd(0));
}

Ledger with_totals(protocol::U128 verified, protocol::U128 acknowledged, protocol::U128 abandoned) {
  Ledger ledger;
  ledger.verified = Wei(verified);
  ledger.acknowledged = Wei(acknowledged);
  ledger.abandoned = Wei(abandoned);
  return ledger;
}

class Claims : public testing::LedgerFixture {
 protected:
  // verified 1,000, abandoned 200, acknowledged 900.
  Claims() : LedgerFixture(with_totals(1'000, 900, 200)) {}
};

TEST_F(Claims, TheClaimMayReachVerifiedAbandonedAndTheOtherPendingRequests) {
  InFlight other = admit(30);
  // 1,000 verified + 5 charged + 200 abandoned + 30 pending.
  EXPECT_EQ(settle_charge(admit(77), Wei(5), Wei(1'236), std::nullopt),
            talvo::unexpected(Overcharge::cumulative(Wei(1'236), Wei(1'235))));
  EXPECT_EQ(ledger().verified, Wei(1'005));  // the charge itself passed
  EXPECT_EQ(ledger().acknowledged, Wei(900));

  EXPECT_TRUE(settle_charge(admit(77), Wei(5), Wei(1'240), std::nullopt));
  EXPECT_EQ(ledger().acknowledged, Wei(1'240));
  EXPECT_TRUE(settle_charge(admit(77), Wei(5), Wei(7), std::nullopt));  // below: accepted, nothing lowered
  EXPECT_EQ(ledger().acknowledged, Wei(1'240));
  EXPECT_EQ(ledger().verified, Wei(1'015));
}

TEST_F(Claims, AChatRequestLeavesItsOwnWorstCaseOutOfA402Claim) {
  InFlight own = admit(5'000);
  InFlight other = admit(30);
  // For the chat request: 1,000 + 200 + 30; for a receipt: 5,000 more.
  EXPECT_EQ(ledger_->accept_claim(Wei(1'231), own.id()),
            talvo::unexpected(Overcharge::cumulative(Wei(1'231), Wei(1'230))));
  EXPECT_TRUE(ledger_->accept_claim(Wei(1'230), own.id()));
  EXPECT_EQ(ledger_->acknowledged(), Wei(1'230));
  EXPECT_TRUE(ledger_->accept_claim(Wei(6'230), std::nullopt));
  EXPECT_EQ(ledger_->accept_claim(Wei(6'231), std::nullopt),
            talvo::unexpected(Overcharge::cumulative(Wei(6'231), Wei(6'230))));
  EXPECT_TRUE(ledger_->accept_claim(Wei(3), own.id()));
  EXPECT_EQ(ledger_->acknowledged(), Wei(6'230));
}

class Saturation : public testing::LedgerFixture {
 protected:
  Saturation() : LedgerFixture(with_totals(kU128Max - 10, 0, kU128Max - 10)) {}
};

TEST_F(Saturation, TotalsStopAtTheLargestAmount) {
  InFlight big = admit(kU128Max);
  EXPECT_EQ(accountable_total(ledger(), std::nullopt), Wei::max());
  EXPECT_EQ(ledger_->saved_totals().abandoned, Wei::max());
  EXPECT_TRUE(settle_charge(admit(kU128Max), Wei(kU128Max), Wei(kU128Max), std::nullopt));
  EXPECT_EQ(ledger().verified, Wei::max());
  EXPECT_EQ(ledger().acknowledged, Wei::max());
  { InFlight dropped = admit(kU128Max); }
  EXPECT_EQ(ledger().abandoned, Wei::max());
  // The exact sum of the pending amounts survives an overflow and comes back down.
  InFlight second = admit(kU128Max);
  EXPECT_EQ(sum_pending_wei(ledger().pending, std::nullopt), Wei::max());
  EXPECT_EQ(sum_pending_wei(ledger().pending, second.id()), Wei::max());
  release_in_flight(std::move(big));
  EXPECT_EQ(sum_pending_wei(ledger().pending, std::nullopt), Wei::max());
  EXPECT_EQ(sum_pending_wei(ledger().pending, second.id()), Wei(0));
}

TEST_F(Settlement, ADroppedRequestIsAbandonedAndChargedForWhatWasSentAndRelayed) {
  const struct {
    std::string_view name;
    std::uint64_t input_tokens;
    std::uint64_t streamed_chars;
    protocol::U128 cost;
    protocol::U128 spend;
  } cases[] = {
      // 100 x 3 + ceil(5 / 4) x 15 dollars per million tokens.
      {"five characters", 100, 5, 1'000'000, 330},
      {"nothing relayed", 100, 0, 1'000'000, 300},
      {"long context", 1'001, 4, 1'000'000, 6'006 + 30},
      {"capped at the cost", 100, 4'000'000, 1'000, 1'000},
      {"every character", 0, UINT64_MAX, protocol::U128{1'000'000'000'000} * 1'000'000'000, protocol::U128{15} << 62},
  };
  for (const auto& c : cases) {
    const Wei abandoned = ledger().abandoned;
    const MicroUsd spent = spend().spent;
    {
      InFlight request =
          admit(PricedRequest{sample_price(), MicroUsd(kRate), Wei(777), MicroUsd(c.cost), c.input_tokens});
      request.add_streamed_chars(c.streamed_chars);
      EXPECT_EQ(ledger().pending.find(request.id()), Wei(777)) << c.name;
      take_notice();
    }
    EXPECT_TRUE(ledger().pending.empty()) << c.name;
    EXPECT_EQ(ledger().abandoned, abandoned.saturating_add(Wei(777))) << c.name;
    EXPECT_EQ(spend(), (AgentSpend{spent.saturating_add(MicroUsd(c.spend)), MicroUsd(0), std::string(testing::kDay)}))
        << c.name;
    EXPECT_TRUE(take_notice()) << c.name;
  }
}

TEST_F(Settlement, AReleaseBooksNothingAndChargesNothing) {
  InFlight request = admit(500, 3'000);
  const Ledger& book = ledger();
  EXPECT_EQ(spend().reserved, MicroUsd(3'000));
  take_notice();
  release_in_flight(std::move(request));
  EXPECT_TRUE(book.pending.empty());
  EXPECT_EQ((std::tuple{book.verified, book.acknowledged, book.abandoned}), (std::tuple{Wei(0), Wei(0), Wei(0)}));
  EXPECT_EQ(spend(), (AgentSpend{MicroUsd(0), MicroUsd(0), std::string(testing::kDay)}));
  EXPECT_FALSE(take_notice());

  // The record moved away has ended: ending it again changes nothing.
  release_in_flight(std::move(request));
  EXPECT_TRUE(settle_charge(std::move(request), Wei(1), Wei(1), std::nullopt));
  EXPECT_EQ(book.verified, Wei(0));
  EXPECT_FALSE(take_notice());
}

TEST_F(Settlement, ASettlementGivesTheNoticeAndIdsCountFromOne) {
  InFlight first = admit(1);
  InFlight second = admit(1);
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  take_notice();
  EXPECT_TRUE(settle_charge(std::move(first), Wei(1), Wei(0), std::nullopt));
  EXPECT_TRUE(take_notice());
  EXPECT_FALSE(settle_charge(std::move(second), Wei(2), Wei(0), std::nullopt));
  EXPECT_TRUE(take_notice());
}

TEST(LedgerFromState, StartsWithTheSavedTotalsAndNothingPending) {
  State state = fresh_state("1:0x11", "0x22");
  state.verified = Wei(4);
  state.acknowledged = Wei(3);
  state.abandoned = Wei(2);
  state.last_sent = Wei(1);
  SharedLedger ledger(ledger_from_state(state));
  EXPECT_EQ(ledger.totals(), (LedgerTotals{Wei(4), Wei(3), Wei(2), Wei(1)}));
  ledger.with_lock([](const Ledger& book) {
    EXPECT_TRUE(book.pending.empty());
    EXPECT_EQ(book.next_id, 0u);
  });
}

TEST_F(Claims, SavedTotalsCountPendingRequestsAsAbandoned) {
  InFlight first = admit(30);
  InFlight second = admit(12);
  EXPECT_EQ(ledger_->saved_totals(), (LedgerTotals{Wei(1'000), Wei(900), Wei(242), Wei(0)}));
  ledger_->record_sent(Wei(800));
  ledger_->record_sent(Wei(700));  // never lowered
  EXPECT_EQ(ledger_->totals(), (LedgerTotals{Wei(1'000), Wei(900), Wei(200), Wei(800)}));
}

}  // namespace
}  // namespace talvo::clientd
