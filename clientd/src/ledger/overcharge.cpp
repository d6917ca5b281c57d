#include "ledger/overcharge.h"

#include <fmt/format.h>

namespace talvo::clientd {

std::string Overcharge::display() const {
  switch (kind_) {
    case Kind::Charge:
      return fmt::format("the gateway charged {} wei, more than the {} wei this request can cost", claimed_.to_string(),
                         allowed_.to_string());
    case Kind::Cumulative:
      return fmt::format("the gateway claims {} wei in total, more than the {} wei the client can account for",
                         claimed_.to_string(), allowed_.to_string());
  }
  return {};
}

std::string Overcharge::debug() const {
  const bool charge = kind_ == Kind::Charge;
  return fmt::format("{} {{ {}: {}, allowed: {} }}", charge ? "Charge" : "Cumulative", charge ? "charge" : "cumulative",
                     claimed_.to_string(), allowed_.to_string());
}

}  // namespace talvo::clientd
