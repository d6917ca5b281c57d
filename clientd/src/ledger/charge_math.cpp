#include "ledger/charge_math.h"

namespace talvo::clientd {

using protocol::U128;

namespace {

constexpr U128 kMicrosPerRaw = 1'000'000;
// raw / rate is in micro-ETH (10^-12 dollars over 10^-6 dollars per ETH).
constexpr U128 kWeiPerMicroEth = 1'000'000'000'000;

U128 ceil_div(U128 numerator, U128 denominator) {
  return numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
}

}  // namespace

std::optional<U128> raw_price(const protocol::ModelPrice& price, std::uint64_t input_tokens,
                              std::uint64_t output_tokens) {
  protocol::MicroUsd input_price = price.input_micros_per_mtok;
  protocol::MicroUsd output_price = price.output_micros_per_mtok;
  if (price.long_context && input_tokens > price.long_context->above_input_tokens) {
    input_price = price.long_context->input_micros_per_mtok;
    output_price = price.long_context->output_micros_per_mtok;
  }
  const auto input = input_price.checked_mul(input_tokens);
  if (!input) return std::nullopt;
  const auto output = output_price.checked_mul(output_tokens);
  if (!output) return std::nullopt;
  const auto sum = input->checked_add(*output);
  if (!sum) return std::nullopt;
  return sum->value();
}

protocol::MicroUsd micros_of_raw(U128 raw) { return protocol::MicroUsd(ceil_div(raw, kMicrosPerRaw)); }

std::optional<protocol::Wei> wei_of_raw(U128 raw, protocol::MicroUsd usd_per_eth_micros) {
  if (usd_per_eth_micros.is_zero()) return std::nullopt;
  const auto scaled = protocol::checked_mul(raw, kWeiPerMicroEth);
  if (!scaled) return std::nullopt;
  return protocol::Wei(ceil_div(*scaled, usd_per_eth_micros.value()));
}

}  // namespace talvo::clientd
