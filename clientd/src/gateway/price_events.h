// What the price refresh tells the log when the gateway's list changed. The events belong to the
// server's log target, where the user reads about prices.
#pragma once

#include <talvo/protocol/amount.h>

namespace talvo::clientd {

// The warning "the gateway's model prices changed", no fields, target talvo_clientd::server.
void log_prices_changed();

// The information "the gateway's ETH rate changed" with `usd_per_eth_micros` (decimal), target
// talvo_clientd::server.
void log_eth_rate_changed(protocol::MicroUsd usd_per_eth_micros);

}  // namespace talvo::clientd
