// Overcharge: the refusal of a gateway's claim.
#pragma once

#include <talvo/protocol/amount.h>

#include <cstdint>
#include <string>

namespace talvo::clientd {

class Overcharge {
 public:
  enum class Kind : std::uint8_t {
    Charge,      // one request's charge above what it can cost
    Cumulative,  // the gateway's running total above what the ledger accounts for
  };

  static Overcharge charge(protocol::Wei charge, protocol::Wei allowed) { return {Kind::Charge, charge, allowed}; }
  static Overcharge cumulative(protocol::Wei cumulative, protocol::Wei allowed) {
    return {Kind::Cumulative, cumulative, allowed};
  }

  Kind kind() const noexcept { return kind_; }
  // The charge or the cumulative claim.
  protocol::Wei claimed() const noexcept { return claimed_; }
  protocol::Wei allowed() const noexcept { return allowed_; }

  // "the gateway charged {} wei, more than the {} wei this request can cost" or "the gateway
  // claims {} wei in total, more than the {} wei the client can account for".
  std::string display() const;
  // For example "Charge { charge: 7, allowed: 5 }".
  std::string debug() const;

  friend bool operator==(const Overcharge&, const Overcharge&) = default;

 private:
  Overcharge(Kind kind, protocol::Wei claimed, protocol::Wei allowed)
      : kind_(kind), claimed_(claimed), allowed_(allowed) {}

  Kind kind_;
  protocol::Wei claimed_;
  protocol::Wei allowed_;
};

}  // namespace talvo::clientd
