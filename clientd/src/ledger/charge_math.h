// Prices of token counts, in the three units the money code works in.
//
// A raw price is a token count times a price in micro-dollars per million tokens: an amount in
// 10^-12 US dollars. Micro-dollars are ceil(raw / 10^6); wei are ceil(raw * 10^12 / rate) with
// the rate in micro-dollars per ETH. Every computation is exact in 128 bits or reports overflow.
#pragma once

#include <talvo/protocol/amount.h>
#include <talvo/protocol/pricing.h>

#include <cstdint>
#include <optional>

namespace talvo::clientd {

// The long-context prices when the model has them and `input_tokens` is strictly above their
// threshold, else the ordinary prices: input_tokens x input price + output_tokens x output price.
// Nothing when a product or the sum overflows.
std::optional<protocol::U128> raw_price(const protocol::ModelPrice& price, std::uint64_t input_tokens,
                                        std::uint64_t output_tokens);

// ceil(raw / 10^6).
protocol::MicroUsd micros_of_raw(protocol::U128 raw);

// ceil(raw * 10^12 / usd_per_eth_micros); nothing for a rate of 0 or when raw * 10^12 overflows.
std::optional<protocol::Wei> wei_of_raw(protocol::U128 raw, protocol::MicroUsd usd_per_eth_micros);

}  // namespace talvo::clientd
