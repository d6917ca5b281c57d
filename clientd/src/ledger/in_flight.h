// One forwarded chat request from its admission to its end, and the three ways it ends.
//
// Admission enters the request's worst case in the ledger as pending; the InFlight record then
// owns that entry and the agent's Reservation. It ends exactly once:
//  - settled (settle_charge): the gateway reported a charge; it is checked and booked;
//  - released (release_in_flight): the gateway charged nothing; nothing is booked;
//  - abandoned (destroyed while open): the daemon never learnt the charge, so the worst case is
//    booked as abandoned and the agent is charged an estimate of what was sent and relayed.
// The record is moved, never copied, so a request cannot be settled twice.
#pragma once

#include "agents/spend.h"
#include "base/signals.h"
#include "ledger/ledger.h"
#include "ledger/overcharge.h"

#include <talvo/expected.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/pricing.h>
#include <talvo/protocol/tokens.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace talvo::clientd {

// What pricing decided for one request.
struct PricedRequest {
  protocol::ModelPrice price;             // the model's entry of the price list
  protocol::MicroUsd usd_per_eth_micros;  // the list's rate when the request was priced
  protocol::Wei wei_max;                  // the worst case in wei: what the ledger holds pending
  protocol::MicroUsd cost;                // the worst case in micro-dollars: what was reserved
  std::uint64_t input_tokens = 0;         // the estimated input tokens
};

class InFlight {
 public:
  InFlight(InFlight&& other) noexcept;
  InFlight& operator=(InFlight&& other) noexcept;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // Abandons the request when it is still open.
  ~InFlight();

  RequestId id() const noexcept { return id_; }
  const PricedRequest& priced() const noexcept { return priced_; }
  // Characters of answer text relayed so far in an event stream: the basis of the spend estimate
  // when the request is abandoned.
  std::uint64_t streamed_chars() const noexcept { return streamed_chars_; }
  void add_streamed_chars(std::uint64_t count);
  // Settled or released (or moved from): the record has no further effect.
  bool done() const noexcept { return done_; }

 private:
  friend InFlight admit_in_flight(std::shared_ptr<SharedLedger>, Notify, PricedRequest, std::optional<Reservation>);
  friend talvo::expected<void, Overcharge> settle_charge(InFlight, protocol::Wei, protocol::Wei,
                                                         std::optional<protocol::TokenUsage>);
  friend void release_in_flight(InFlight);

  InFlight(std::shared_ptr<SharedLedger> ledger, Notify state_changed, PricedRequest priced,
           std::optional<Reservation> reservation, RequestId id);
  void abandon();

  PricedRequest priced_;
  std::optional<Reservation> reservation_;
  std::shared_ptr<SharedLedger> ledger_;
  Notify state_changed_;
  RequestId id_ = 0;
  std::uint64_t streamed_chars_ = 0;
  bool done_ = false;
};

// Admits a priced request whose cost the agent has reserved: under the ledger lock draws the next
// request id and enters `priced.wei_max` as pending, and gives the open record. Cannot fail.
// `ledger` may alias the application state that holds it (std::shared_ptr's aliasing
// constructor): the record then keeps that state alive until it ends. `state_changed` is the
// notice given when the record is settled or abandoned.
InFlight admit_in_flight(std::shared_ptr<SharedLedger> ledger, Notify state_changed, PricedRequest priced,
                         std::optional<Reservation> reservation);

// Ends the request with the gateway's `charge` and `cumulative` claim (wei) and the usage it
// reported, if any. The charge may be at most what the usage costs at the request's prices (the
// worst case without a usable usage, or when its price overflows, or for a rate of 0), and never
// above the worst case: else Charge {charge, allowed}, and nothing is booked. An accepted charge
// is added to `verified`; then the claim may be at most what the ledger can account for, else
// Cumulative {claim, that total} and `acknowledged` stays (the charge stays verified). Otherwise
// `acknowledged` rises to the claim unless it is higher. Either way the pending entry goes, the
// agent is charged what the usage costs in micro-dollars (the reserved cost without usage, never
// more), the state-change notice is given, and a refusal is logged as the error "refusing to
// acknowledge an overcharge" with the field `mismatch`. The caller answers the agent either way.
talvo::expected<void, Overcharge> settle_charge(InFlight in_flight, protocol::Wei charge, protocol::Wei cumulative,
                                                std::optional<protocol::TokenUsage> usage);

// Ends a request that the gateway did not charge: the pending entry goes, nothing is booked, the
// reservation is released. No state-change notice.
void release_in_flight(InFlight in_flight);

}  // namespace talvo::clientd
