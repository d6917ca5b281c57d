#include "ledger/in_flight.h"

#include "base/logging.h"
#include "ledger/charge_math.h"

#include <algorithm>
#include <utility>

namespace talvo::clientd {

using protocol::MicroUsd;
using protocol::TokenUsage;
using protocol::U128;
using protocol::Wei;

namespace {

constexpr std::string_view kLogTarget = "talvo_clientd::server";
// The spend estimate of an abandoned stream counts one output token per four characters relayed.
constexpr std::uint64_t kCharsPerToken = 4;

std::optional<U128> raw_price_of_usage(const PricedRequest& priced, const std::optional<TokenUsage>& usage) {
  if (!usage) return std::nullopt;
  return raw_price(priced.price, usage->prompt_tokens, usage->completion_tokens);
}

// The most the gateway may charge: the usage's price in wei, capped at the worst case.
Wei allowed_charge(const PricedRequest& priced, std::optional<U128> raw) {
  if (!raw) return priced.wei_max;
  const auto wei = wei_of_raw(*raw, priced.usd_per_eth_micros);
  return wei ? std::min(*wei, priced.wei_max) : priced.wei_max;
}

// What the agent is charged for a raw price, capped at the reserved cost; the cost without one.
MicroUsd spend_of(const PricedRequest& priced, std::optional<U128> raw) {
  return raw ? std::min(micros_of_raw(*raw), priced.cost) : priced.cost;
}

std::uint64_t tokens_of_chars(std::uint64_t chars) {
  return chars / kCharsPerToken + (chars % kCharsPerToken != 0 ? 1 : 0);
}

// The ledger's part of a settlement, under its lock: the pending entry goes, then the charge and
// the claim are checked in turn.
talvo::expected<void, Overcharge> book_charge(Ledger& ledger, RequestId id, Wei charge, Wei allowed, Wei cumulative) {
  ledger.pending.erase(id);
  if (charge > allowed) return talvo::unexpected(Overcharge::charge(charge, allowed));
  ledger.verified = ledger.verified.saturating_add(charge);
  return accept_claim(ledger, cumulative, std::nullopt);
}

}  // namespace

InFlight::InFlight(std::shared_ptr<SharedLedger> ledger, Notify state_changed, PricedRequest priced,
                   std::optional<Reservation> reservation, RequestId id)
    : priced_(std::move(priced)),
      reservation_(std::move(reservation)),
      ledger_(std::move(ledger)),
      state_changed_(std::move(state_changed)),
      id_(id) {}

InFlight::InFlight(InFlight&& other) noexcept
    : priced_(std::move(other.priced_)),
      reservation_(std::move(other.reservation_)),
      ledger_(std::move(other.ledger_)),
      state_changed_(other.state_changed_),
      id_(other.id_),
      streamed_chars_(other.streamed_chars_),
      done_(std::exchange(other.done_, true)) {
  other.reservation_.reset();
}

InFlight& InFlight::operator=(InFlight&& other) noexcept {
  if (this != &other) {
    if (!done_) abandon();
    priced_ = std::move(other.priced_);
    reservation_ = std::move(other.reservation_);
    other.reservation_.reset();
    ledger_ = std::move(other.ledger_);
    state_changed_ = other.state_changed_;
    id_ = other.id_;
    streamed_chars_ = other.streamed_chars_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

InFlight::~InFlight() {
  if (!done_) abandon();
}

void InFlight::add_streamed_chars(std::uint64_t count) {
  streamed_chars_ = count > UINT64_MAX - streamed_chars_ ? UINT64_MAX : streamed_chars_ + count;
}

void InFlight::abandon() {
  done_ = true;
  ledger_->with_lock([&](Ledger& ledger) {
    if (auto worst = ledger.pending.erase(id_)) ledger.abandoned = ledger.abandoned.saturating_add(*worst);
  });
  if (reservation_) {
    // The input as estimated, and what the agent already received of the answer.
    const auto raw = raw_price(priced_.price, priced_.input_tokens, tokens_of_chars(streamed_chars_));
    std::exchange(reservation_, std::nullopt)->settle(spend_of(priced_, raw));
  }
  state_changed_.notify();
}

InFlight admit_in_flight(std::shared_ptr<SharedLedger> ledger, Notify state_changed, PricedRequest priced,
                         std::optional<Reservation> reservation) {
  const RequestId id = ledger->with_lock([&](Ledger& book) {
    const RequestId next = ++book.next_id;
    book.pending.insert(next, priced.wei_max);
    return next;
  });
  return InFlight(std::move(ledger), std::move(state_changed), std::move(priced), std::move(reservation), id);
}

talvo::expected<void, Overcharge> settle_charge(InFlight in_flight, Wei charge, Wei cumulative,
                                                std::optional<TokenUsage> usage) {
  if (in_flight.done_) return {};
  in_flight.done_ = true;
  const PricedRequest& priced = in_flight.priced_;
  // Prices are worked out before the lock is taken.
  const auto raw = raw_price_of_usage(priced, usage);
  const Wei allowed = allowed_charge(priced, raw);
  auto result = in_flight.ledger_->with_lock(
      [&](Ledger& ledger) { return book_charge(ledger, in_flight.id_, charge, allowed, cumulative); });
  if (in_flight.reservation_) std::exchange(in_flight.reservation_, std::nullopt)->settle(spend_of(priced, raw));
  in_flight.state_changed_.notify();
  if (!result) {
    logging::log(logging::Level::err, kLogTarget, "refusing to acknowledge an overcharge",
                 {logging::text("mismatch", result.error().display())});
  }
  return result;
}

void release_in_flight(InFlight in_flight) {
  if (in_flight.done_) return;
  in_flight.done_ = true;
  in_flight.ledger_->with_lock([&](Ledger& ledger) { ledger.pending.erase(in_flight.id_); });
  if (in_flight.reservation_) std::exchange(in_flight.reservation_, std::nullopt)->release();
}

}  // namespace talvo::clientd
