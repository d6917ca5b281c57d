// The wei ledger: what the daemon owes the gateway and what it has acknowledged.
//
// Every chat request is admitted with its worst case in wei, pending until the gateway reports
// its charge. `acknowledged` (signed into every later request and receipt) is raised only to a
// cumulative claim that the ledger can account for: verified charges, plus worst cases of
// requests whose charge was never learnt (abandoned), plus the worst cases still pending. Every
// total saturates at 2^128 - 1 instead of wrapping.
#pragma once

#include "ledger/overcharge.h"
#include "state/state_file.h"

#include <talvo/expected.h>
#include <talvo/protocol/amount.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace talvo::clientd {

// The key of a pending request; the first request admitted gets 1.
using RequestId = std::uint64_t;

// The worst cases of the requests in flight, by request id. Keeps their exact sum alongside, so
// that totals over the pending requests take the same time however many are in flight.
class PendingWei {
 public:
  // Enters `wei` for `id`, which must not be pending.
  void insert(RequestId id, protocol::Wei wei);
  // Removes the entry of `id` and gives its amount, or nothing when `id` is not pending.
  std::optional<protocol::Wei> erase(RequestId id);
  std::optional<protocol::Wei> find(RequestId id) const;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  // The sum of every pending amount except that of `skip`, saturating.
  protocol::Wei total(std::optional<RequestId> skip = std::nullopt) const;

 private:
  // An exact sum of up to 2^64 amounts of 128 bits.
  struct WideSum {
    protocol::U128 low = 0;
    std::uint64_t high = 0;
    void add(protocol::U128 value);
    void subtract(protocol::U128 value);
    protocol::Wei saturated() const;
  };

  std::unordered_map<RequestId, protocol::Wei> entries_;
  WideSum sum_;
};

// The ledger record. Guarded by SharedLedger's lock wherever it is shared.
struct Ledger {
  PendingWei pending;
  protocol::Wei verified;      // charges that passed the per-request check
  protocol::Wei acknowledged;  // the highest cumulative claim accepted; never lowered
  protocol::Wei abandoned;     // worst cases of requests that ended without a known charge
  protocol::Wei last_sent;     // the highest acknowledged amount the gateway accepted; never lowered
  RequestId next_id = 0;       // the last id handed out
};

// The four totals that the state file keeps.
struct LedgerTotals {
  protocol::Wei verified;
  protocol::Wei acknowledged;
  protocol::Wei abandoned;
  protocol::Wei last_sent;
  friend bool operator==(const LedgerTotals&, const LedgerTotals&) = default;
};

// A ledger with the saved totals, nothing pending and next_id 0.
Ledger ledger_from_state(const State& state);

// The sum of the pending worst cases, leaving out `skip`'s entry, saturating.
protocol::Wei sum_pending_wei(const PendingWei& pending, std::optional<RequestId> skip);

// What the ledger can account for: verified + abandoned + every pending worst case except
// `skip`'s, every addition saturating.
protocol::Wei accountable_total(const Ledger& ledger, std::optional<RequestId> skip);

// A gateway's cumulative claim (a 402 answer): accepted when it is at most accountable_total
// without `own_request` (a chat request leaves its own worst case out; a receipt counts every
// pending request), which raises `acknowledged` to the claim unless it is higher already.
// Otherwise Cumulative {claim, that total}, and nothing changes.
talvo::expected<void, Overcharge> accept_claim(Ledger& ledger, protocol::Wei claim,
                                               std::optional<RequestId> own_request);

// The ledger behind its lock (the ledger lock). Every holder keeps the lock for a short
// computation only: never across a co_await, input or output, or another lock.
class SharedLedger {
 public:
  explicit SharedLedger(Ledger ledger = {}) : ledger_(std::move(ledger)) {}
  SharedLedger(const SharedLedger&) = delete;
  SharedLedger& operator=(const SharedLedger&) = delete;

  // Runs `read(const Ledger&)` or `change(Ledger&)` under the lock and returns its result.
  template <class Read>
  decltype(auto) with_lock(Read&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<Read>(read)(std::as_const(ledger_));
  }
  template <class Change>
  decltype(auto) with_lock(Change&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<Change>(change)(ledger_);
  }

  // The receipt to sign into the next request.
  protocol::Wei acknowledged() const;
  LedgerTotals totals() const;
  // The totals to save: `abandoned` plus every pending worst case (saturating) as `abandoned`, so
  // that requests still in flight when the daemon stops count as abandoned after a restart.
  LedgerTotals saved_totals() const;

  // accept_claim under the lock.
  talvo::expected<void, Overcharge> accept_claim(protocol::Wei claim, std::optional<RequestId> own_request);
  // The gateway accepted a request or receipt that carried `receipt`: last_sent = max(last_sent, receipt).
  void record_sent(protocol::Wei receipt);

 private:
  mutable std::mutex mutex_;
  Ledger ledger_;
};

}  // namespace talvo::clientd
