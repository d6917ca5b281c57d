#include "gateway/price_events.h"

#include "base/logging.h"

namespace talvo::clientd {

namespace {
constexpr std::string_view kTarget = "talvo_clientd::server";
}

void log_prices_changed() { logging::log(logging::Level::warn, kTarget, "the gateway's model prices changed"); }

void log_eth_rate_changed(protocol::MicroUsd usd_per_eth_micros) {
  logging::log(logging::Level::info, kTarget, "the gateway's ETH rate changed",
               {logging::display("usd_per_eth_micros", usd_per_eth_micros.to_string())});
}

}  // namespace talvo::clientd
