// The decision on one chat request, taken before any byte of the answer: every check a gateway
// makes (signature, nonce, ETH rate, model, worst case), the scenario to play, and the
// completion with its honest charge.
#pragma once

#include "completion.h"
#include "refusal.h"
#include "state.h"

#include <talvo/gateway_sim/scenario.h>
#include <talvo/http/server_request.h>

namespace talvo::gateway_sim {

inline constexpr std::string_view kRateHeader = "x-talvo-usd-per-eth-micros";

struct ChatPlan {
  Scenario scenario;
  bool stream = false;  // the request accepts text/event-stream
  Completion completion;
  protocol::Wei honest_charge;  // what the daemon accepts for the completion's usage
};

// Checks the request and plans its answer; fills the record's receipt and scenario on the way.
// Refusals: those of the signature check, 400 invalid_request (a body that is not a JSON object,
// an unknown scenario, a missing or malformed rate header, a worst case that cannot be
// estimated), 409 price_changed (a rate other than the current one, or the scenario), 400
// model_not_found, 402 receipt_behind (the payment scenarios), 500 internal (server_error).
talvo::expected<ChatPlan, Refusal> plan_chat(Simulator::State& state, const http::Request& request,
                                             std::string_view body, Record& record);

// The scenario a request chose for itself (the header, else for a chat body the member), or
// nothing. Fails with parse_scenario's message.
talvo::expected<std::optional<Scenario>, std::string> requested_scenario(const http::Fields& fields,
                                                                         const nlohmann::ordered_json* body);

// 402 receipt_behind carrying `claim` in x-talvo-cumulative-wei.
Refusal payment_required(protocol::Wei receipt, protocol::Wei claim);

}  // namespace talvo::gateway_sim
