/*
 * Prices token counts in wei and derives the simulator's honest charge. wei_for_tokens does the
 * checked multiplication and ceiling division, and honest_charge prices both the reported usage
 * and the worst-case estimate and keeps the smaller.
 */
#include "charges.h"

#include <algorithm>

namespace talvo::gateway_sim {

namespace {

constexpr protocol::U128 kMicroUsdFractionsPerMicroUsd = 1'000'000;  // price units are per million tokens
constexpr protocol::U128 kWeiPerEth = 1'000'000'000'000'000'000ULL;

}  // namespace

std::optional<protocol::Wei> wei_for_tokens(const protocol::ModelPrice& price, std::uint64_t input_tokens,
                                            std::uint64_t output_tokens, protocol::MicroUsd usd_per_eth_micros) {
  // Strictly above: input exactly at the threshold keeps the base prices.
  bool long_context = price.long_context && input_tokens > price.long_context->above_input_tokens;
  auto input_price = long_context ? price.long_context->input_micros_per_mtok : price.input_micros_per_mtok;
  auto output_price = long_context ? price.long_context->output_micros_per_mtok : price.output_micros_per_mtok;
  auto input_cost = protocol::checked_mul(input_tokens, input_price.value());
  auto output_cost = protocol::checked_mul(output_tokens, output_price.value());
  if (!input_cost || !output_cost) return std::nullopt;
  auto raw = protocol::checked_add(*input_cost, *output_cost);
  if (!raw || usd_per_eth_micros.is_zero()) return std::nullopt;
  // raw is in millionths of a micro-dollar: × 10^18 wei per ETH / 10^6 / rate in micro-dollars.
  auto scaled = protocol::checked_mul(*raw, kWeiPerEth / kMicroUsdFractionsPerMicroUsd);
  if (!scaled) return std::nullopt;
  protocol::U128 rate = usd_per_eth_micros.value();
  // Ceiling division: any remainder adds one wei, so a charge is never rounded down.
  return protocol::Wei(*scaled / rate + (*scaled % rate != 0 ? 1 : 0));
}

protocol::Wei honest_charge(const protocol::ModelPrice& price, const protocol::TokenEstimate& estimate,
                            const protocol::TokenUsage& usage, protocol::MicroUsd usd_per_eth_micros) {
  auto used = wei_for_tokens(price, usage.prompt_tokens, usage.completion_tokens, usd_per_eth_micros);
  auto worst = wei_for_tokens(price, estimate.input_tokens, estimate.output_tokens, usd_per_eth_micros);
  // The daemon's cap: usage price, but never above the worst-case price.
  if (used && worst) return std::min(*used, *worst);
  if (used) return *used;
  if (worst) return *worst;
  return protocol::Wei(0);
}

}  // namespace talvo::gateway_sim
