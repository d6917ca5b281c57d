#include "ledger_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace talvo::clientd {
namespace {

using protocol::kU128Max;
using protocol::MicroUsd;
using protocol::TokenUsage;
using protocol::U128;
using protocol::Wei;

constexpr int kOperations = 100'000;

enum class Operation { Admit, Settle, Release, Abandon, Claim };

Operation pick(std::mt19937_64& random, bool any_open) {
  if (!any_open) return Operation::Admit;
  switch (random() % 8) {
    case 0:
    case 1:
    case 2: return Operation::Admit;
    case 3:
    case 4: return Operation::Settle;
    case 5: return Operation::Release;
    case 6: return Operation::Abandon;
    default: return Operation::Claim;
  }
}

// An amount close to `around`: a little below or above it, or anywhere below (Windows headers
// define `near` away).
Wei close_to(std::mt19937_64& random, Wei around) {
  const U128 value = around.value();
  switch (random() % 4) {
    case 0: return Wei(value > 2 ? value - random() % 3 : value);
    case 1: return around.saturating_add(Wei(random() % 3));
    case 2: return Wei(value == 0 ? 0 : static_cast<U128>(random()) % value);
    default: return around;
  }
}

std::optional<TokenUsage> some_usage(std::mt19937_64& random) {
  if (random() % 3 == 0) return std::nullopt;
  return TokenUsage{random() % 5'000, random() % 5'000};
}

// One thread's model of the ledger, checked after every operation: nobody else touches it.
class LedgerModel : public testing::LedgerFixture {
 protected:
  struct Open {
    InFlight record;
    Wei wei_max;
  };

  Wei worst_case(std::mt19937_64& random) {
    // A share of huge amounts makes every total saturate now and then.
    if (random() % 50 == 0) return Wei(kU128Max - random() % 1'000);
    return Wei(random() % 1'000'000'000'000);
  }

  void check(const std::string& step) {
    const Ledger& book = ledger();
    ASSERT_GE(book.acknowledged, last_acknowledged_) << step;
    ASSERT_EQ(book.verified, verified_) << step;
    ASSERT_EQ(book.abandoned, abandoned_) << step;
    ASSERT_EQ(book.pending.size(), open_.size()) << step;
    Wei pending;
    for (const auto& open : open_) pending = pending.saturating_add(open.wei_max);
    ASSERT_EQ(sum_pending_wei(book.pending, std::nullopt), pending) << step;
    last_acknowledged_ = book.acknowledged;
  }

  // After a claim or settlement that raised `acknowledged`: it may not exceed what the ledger
  // could account for at that moment, which is now (the operation changed nothing else since).
  void check_raise(std::optional<RequestId> own, const std::string& step) {
    const Ledger& book = ledger();
    if (book.acknowledged > last_acknowledged_) {
      ASSERT_LE(book.acknowledged, accountable_total(book, own)) << step;
    }
  }

  std::vector<Open> open_;
  Wei verified_;
  Wei abandoned_;
  Wei last_acknowledged_;
};

TEST_F(LedgerModel, RandomOperationsKeepEveryTotalExact) {
  std::mt19937_64 random(20260302);
  for (int i = 0; i < kOperations; ++i) {
    const Operation operation = pick(random, !open_.empty());
    const std::size_t chosen = open_.empty() ? 0 : random() % open_.size();
    const std::string step = "operation " + std::to_string(i);
    if (operation == Operation::Admit) {
      const Wei wei_max = worst_case(random);
      open_.push_back(Open{admit(wei_max.value(), random() % 1'000'000, random() % 2'000), wei_max});
    } else if (operation == Operation::Claim) {
      const std::optional<RequestId> own = random() % 2 == 0 ? std::optional(open_[chosen].record.id()) : std::nullopt;
      const Wei claim = close_to(random, accountable_total(ledger(), own));
      const bool accepted = ledger_->accept_claim(claim, own).has_value();
      ASSERT_EQ(accepted, claim <= accountable_total(ledger(), own)) << step;
      check_raise(own, step);
    } else {
      Open ending = std::move(open_[chosen]);
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(chosen));
      if (operation == Operation::Settle) {
        const Wei charge = close_to(random, ending.wei_max);
        const Wei others = accountable_total(ledger(), ending.record.id());
        const Wei cumulative = close_to(random, others.saturating_add(charge));
        auto settled = settle_charge(std::move(ending.record), charge, cumulative, some_usage(random));
        if (settled || settled.error().kind() == Overcharge::Kind::Cumulative) {
          verified_ = verified_.saturating_add(charge);
        }
        check_raise(std::nullopt, step);
      } else if (operation == Operation::Release) {
        release_in_flight(std::move(ending.record));
      } else {
        abandoned_ = abandoned_.saturating_add(ending.wei_max);
      }
    }
    check(step);
  }
  while (!open_.empty()) open_.pop_back();  // each one abandoned
  EXPECT_TRUE(ledger().pending.empty());
  EXPECT_EQ(spend().reserved, MicroUsd(0));
}

// The same operations from many threads at once, with amounts small enough to add up exactly.
class LedgerThreads : public testing::LedgerFixture {};

struct ThreadTally {
  U128 verified = 0;
  U128 abandoned = 0;
  std::vector<RequestId> ids;
  std::string failure;
};

TEST_F(LedgerThreads, ConcurrentOperationsLoseAndDoubleNothing) {
  constexpr int kThreads = 32;
  constexpr int kPerThread = kOperations / kThreads;
  // The worst cases of every request that began to settle or to be released: an upper bound of
  // what those ends took out of the accountable total.
  std::atomic<std::uint64_t> ended_worst{0};
  std::vector<ThreadTally> tallies(kThreads);

  auto run = [&](int t) {
    std::mt19937_64 random(static_cast<unsigned>(t) + 1);
    ThreadTally& tally = tallies[t];
    std::vector<std::pair<InFlight, std::uint64_t>> open;
    Wei seen;
    for (int i = 0; i < kPerThread && tally.failure.empty(); ++i) {
      const Operation operation = pick(random, !open.empty());
      const std::size_t chosen = open.empty() ? 0 : random() % open.size();
      if (operation == Operation::Admit) {
        const std::uint64_t wei_max = random() % (std::uint64_t{1} << 40);
        open.emplace_back(admit(wei_max, random() % 1'000'000, random() % 2'000), wei_max);
        tally.ids.push_back(open.back().first.id());
      } else if (operation == Operation::Claim) {
        const Wei total = ledger_->with_lock([](const Ledger& book) { return accountable_total(book, std::nullopt); });
        (void)ledger_->accept_claim(close_to(random, total), open[chosen].first.id());
      } else {
        auto [record, wei_max] = std::move(open[chosen]);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(chosen));
        if (operation == Operation::Settle) {
          ended_worst += wei_max;
          const Wei charge = close_to(random, Wei(wei_max));
          const Wei total =
              ledger_->with_lock([](const Ledger& book) { return accountable_total(book, std::nullopt); });
          auto settled = settle_charge(std::move(record), charge, close_to(random, total), some_usage(random));
          if (settled || settled.error().kind() == Overcharge::Kind::Cumulative) tally.verified += charge.value();
        } else if (operation == Operation::Release) {
          ended_worst += wei_max;
          release_in_flight(std::move(record));
        } else {
          tally.abandoned += wei_max;
          InFlight dropped = std::move(record);
        }
      }
      const auto [acknowledged, total] = ledger_->with_lock([](const Ledger& book) {
        return std::pair{book.acknowledged, accountable_total(book, std::nullopt)};
      });
      if (acknowledged < seen) tally.failure = "acknowledged went down";
      if (acknowledged > total.saturating_add(Wei(ended_worst.load()))) tally.failure = "acknowledged past the total";
      seen = acknowledged;
    }
    for (const auto& [record, wei_max] : open) tally.abandoned += wei_max;
    open.clear();  // each one abandoned
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& thread : threads) thread.join();

  U128 verified = 0;
  U128 abandoned = 0;
  std::set<RequestId> ids;
  std::size_t admitted = 0;
  for (const auto& tally : tallies) {
    EXPECT_EQ(tally.failure, "");
    verified += tally.verified;
    abandoned += tally.abandoned;
    admitted += tally.ids.size();
    ids.insert(tally.ids.begin(), tally.ids.end());
  }
  const Ledger& book = ledger();
  EXPECT_TRUE(book.pending.empty());
  EXPECT_EQ(book.verified, Wei(verified));
  EXPECT_EQ(book.abandoned, Wei(abandoned));
  EXPECT_EQ(ids.size(), admitted);
  EXPECT_EQ(book.next_id, admitted);
  EXPECT_EQ(spend().reserved, MicroUsd(0));
}

}  // namespace
}  // namespace talvo::clientd
