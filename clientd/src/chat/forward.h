// The sends of one pricing round and what the gateway's answer becomes: a 402 claim acknowledged
// as far as the ledger accounts for it and sent again (three sends at most), a 409 price_changed
// back to pricing, other error answers relayed, a JSON answer settled from its charge headers, an
// event stream handed on to the relay. Every way out ends the in-flight record exactly once.
#pragma once

#include "base/api_error.h"
#include "chat/chat_context.h"
#include "chat/intake.h"
#include "ledger/in_flight.h"

#include <talvo/http/client.h>
#include <talvo/http/server_responder.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace talvo::clientd {

// Gateway answers read into memory at most: error bodies and JSON answers.
inline constexpr std::size_t kMaxGatewayErrorBytes = 1024 * 1024;
inline constexpr std::size_t kMaxGatewayAnswerBytes = 32 * 1024 * 1024;

// A streamed answer for the relay: the gateway's body and the record the relay settles.
struct StreamAnswer {
  http::BodyReader upstream;
  InFlight in_flight;
  bool include_usage = false;
};

// The gateway answered 409 price_changed: price the request again with a fresh list.
struct PricesChanged {};

using RoundOutcome = std::variant<http::Response, StreamAnswer, ApiError, PricesChanged>;

// The whole body of a gateway answer, at most `limit` bytes (exactly `limit` is read); nothing
// when it cannot be read or is longer.
boost::asio::awaitable<std::optional<std::string>> read_gateway_body(http::BodyReader& body, std::size_t limit);

// The gateway's status (502 for one outside 100 to 999), content-type application/json, `body`.
http::Response relay_json_response(int status, std::string body);

// Sends the request of one pricing round and handles the answer.
boost::asio::awaitable<RoundOutcome> forward_round(const ChatContext& context, const ChatRequest& request,
                                                   InFlight in_flight);

}  // namespace talvo::clientd
