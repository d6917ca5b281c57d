#include "ledger/ledger.h"

#include <talvo/error.h>

namespace talvo::clientd {

using protocol::U128;
using protocol::Wei;

void PendingWei::WideSum::add(U128 value) {
  low += value;
  if (low < value) ++high;
}

void PendingWei::WideSum::subtract(U128 value) {
  if (low < value) --high;
  low -= value;
}

Wei PendingWei::WideSum::saturated() const { return high != 0 ? Wei::max() : Wei(low); }

void PendingWei::insert(RequestId id, Wei wei) {
  if (!entries_.emplace(id, wei).second) talvo::panic("a request id was admitted twice");
  sum_.add(wei.value());
}

std::optional<Wei> PendingWei::erase(RequestId id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  const Wei wei = found->second;
  entries_.erase(found);
  sum_.subtract(wei.value());
  return wei;
}

std::optional<Wei> PendingWei::find(RequestId id) const {
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

Wei PendingWei::total(std::optional<RequestId> skip) const {
  WideSum sum = sum_;
  if (skip) {
    if (auto skipped = find(*skip)) sum.subtract(skipped->value());
  }
  return sum.saturated();
}

Ledger ledger_from_state(const State& state) {
  Ledger ledger;
  ledger.verified = state.verified;
  ledger.acknowledged = state.acknowledged;
  ledger.abandoned = state.abandoned;
  ledger.last_sent = state.last_sent;
  return ledger;
}

Wei sum_pending_wei(const PendingWei& pending, std::optional<RequestId> skip) { return pending.total(skip); }

Wei accountable_total(const Ledger& ledger, std::optional<RequestId> skip) {
  return ledger.verified.saturating_add(ledger.abandoned).saturating_add(sum_pending_wei(ledger.pending, skip));
}

talvo::expected<void, Overcharge> accept_claim(Ledger& ledger, Wei claim, std::optional<RequestId> own_request) {
  const Wei total = accountable_total(ledger, own_request);
  if (claim > total) return talvo::unexpected(Overcharge::cumulative(claim, total));
  ledger.acknowledged = std::max(ledger.acknowledged, claim);
  return {};
}

Wei SharedLedger::acknowledged() const {
  return with_lock([](const Ledger& ledger) { return ledger.acknowledged; });
}

LedgerTotals SharedLedger::totals() const {
  return with_lock([](const Ledger& ledger) {
    return LedgerTotals{ledger.verified, ledger.acknowledged, ledger.abandoned, ledger.last_sent};
  });
}

LedgerTotals SharedLedger::saved_totals() const {
  return with_lock([](const Ledger& ledger) {
    return LedgerTotals{ledger.verified, ledger.acknowledged,
                        ledger.abandoned.saturating_add(sum_pending_wei(ledger.pending, std::nullopt)),
                        ledger.last_sent};
  });
}

talvo::expected<void, Overcharge> SharedLedger::accept_claim(Wei claim, std::optional<RequestId> own_request) {
  return with_lock([&](Ledger& ledger) { return clientd::accept_claim(ledger, claim, own_request); });
}

void SharedLedger::record_sent(Wei receipt) {
  with_lock([&](Ledger& ledger) { ledger.last_sent = std::max(ledger.last_sent, receipt); });
}

}  // namespace talvo::clientd
