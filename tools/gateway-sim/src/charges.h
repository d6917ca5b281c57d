// What a request costs in wei: its tokens at the model's prices, turned into wei at the ETH rate,
// rounded up. The daemon allows a charge up to the price of the usage the gateway reports, capped
// at the price of the request's worst case; the simulator's honest charge is exactly that.
#pragma once

#include <talvo/protocol/amount.h>
#include <talvo/protocol/pricing.h>
#include <talvo/protocol/tokens.h>

#include <cstdint>
#include <optional>

namespace talvo::gateway_sim {

// ceil((input × input price + output × output price) × 10^12 / rate), with the long-context
// prices when the model has them and `input_tokens` is above their threshold. Nothing when the
// arithmetic overflows or the rate is 0.
std::optional<protocol::Wei> wei_for_tokens(const protocol::ModelPrice& price, std::uint64_t input_tokens,
                                            std::uint64_t output_tokens, protocol::MicroUsd usd_per_eth_micros);

// The charge the daemon accepts for `usage` on a request whose worst case is `estimate`: the
// smaller of the two prices; whichever overflows is left out, and 0 when both do.
protocol::Wei honest_charge(const protocol::ModelPrice& price, const protocol::TokenEstimate& estimate,
                            const protocol::TokenUsage& usage, protocol::MicroUsd usd_per_eth_micros);

}  // namespace talvo::gateway_sim
