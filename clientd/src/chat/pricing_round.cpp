/*
 * Turns a chat request and the gateway's price list into a priced request, then into an in-flight
 * record. price_request looks up the model and runs the cost arithmetic; start_pricing_round then
 * reserves the cost for the current UTC day and admits it into the ledger, in that order, so a
 * failed price reserves nothing and a failed reservation admits nothing.
 */
#include "chat/pricing_round.h"

#include "agents/day.h"
#include "agents/spend.h"
#include "ledger/charge_math.h"

#include <fmt/format.h>

#include <chrono>

namespace talvo::clientd {

talvo::expected<PricedRequest, ApiError> price_request(const ChatRequest& request,
                                                       const protocol::PricingResponse& prices) {
  const auto model = prices.models.find(request.model);
  if (model == prices.models.end())
    return talvo::unexpected(
        api_error(ErrorCode::ModelNotFound, fmt::format("the gateway does not serve {}", request.model)));
  const auto too_large = [] { return talvo::unexpected(invalid_request("the output limit is too large")); };
  const auto& price = model->second.price;
  const auto raw = raw_price(price, request.estimate.input_tokens, request.estimate.output_tokens);
  if (!raw) return too_large();
  const auto wei = wei_of_raw(*raw, prices.usd_per_eth_micros);
  if (!wei) return too_large();
  // Both units come from the one raw price, so the micro-dollar and wei amounts describe the same
  // worst case.
  return PricedRequest{price, prices.usd_per_eth_micros, *wei, micros_of_raw(*raw), request.estimate.input_tokens};
}

talvo::expected<InFlight, ApiError> start_pricing_round(const ChatContext& context, const ChatRequest& request,
                                                        const protocol::PricingResponse& prices) {
  auto priced = price_request(request, prices);
  if (!priced) return talvo::unexpected(std::move(priced).error());
  auto reservation = reserve_spend(context.agents, request.agent, priced->cost, utc_today());
  if (!reservation) return talvo::unexpected(std::move(reservation).error());
  auto in_flight =
      admit_in_flight(context.ledger, context.state_changed, std::move(*priced), std::move(reservation).value());
  // Set only after a successful admission, so a refused request does not push back the idle
  // receipt that idle_receipt_due checks for.
  const auto now = std::chrono::steady_clock::now();
  context.last_activity->set(now);
  return in_flight;
}

}  // namespace talvo::clientd
