// One pricing round of a chat request: the model's price, the cost in micro-dollars and wei, the
// reservation against the agent's daily cap, the pending entry and the in-flight record.
#pragma once

#include "base/api_error.h"
#include "chat/chat_context.h"
#include "chat/intake.h"
#include "ledger/in_flight.h"

#include <talvo/expected.h>
#include <talvo/protocol/pricing.h>

#include <optional>

namespace talvo::clientd {

// The model's price for the estimate and the request's worst case in both units: the model
// looked up byte for byte (400 model_not_found "the gateway does not serve {model}"), then the
// cost arithmetic, which refuses an overflow or a rate of 0 with 400 invalid_request "the output
// limit is too large".
talvo::expected<PricedRequest, ApiError> price_request(const ChatRequest& request,
                                                       const protocol::PricingResponse& prices);

// Prices the request, reserves its cost for today (429 daily_cap_reached), admits it in the
// ledger under a new request id and records the admission as the latest activity. Nothing is
// held when it fails; from success on, the record owns the reservation and the pending entry.
talvo::expected<InFlight, ApiError> start_pricing_round(const ChatContext& context, const ChatRequest& request,
                                                        const protocol::PricingResponse& prices);

}  // namespace talvo::clientd
