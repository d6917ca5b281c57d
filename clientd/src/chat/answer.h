// The chat answer as the agent gets it: a whole answer (the gateway's JSON, a relayed error, or
// the daemon's own error) or the relayed event stream.
#pragma once

#include "base/api_error.h"
#include "chat/forward.h"

#include <talvo/http/server_responder.h>

#include <boost/asio/awaitable.hpp>

#include <variant>

namespace talvo::clientd {

using ChatAnswer = std::variant<http::Response, StreamAnswer, ApiError>;

// The daemon's error answer: its status, content-type application/json and its JSON body.
http::Response error_response(const ApiError& error);

// Writes `answer`. A stream goes out as status 200 with content-type "text/event-stream;
// charset=utf-8" and cache-control "no-cache", one write per relayed chunk, each awaited, so the
// gateway is read no faster than the agent takes the answer. When the agent goes away the relay
// ends with it (a record it still holds is abandoned).
boost::asio::awaitable<void> answer_agent(http::Responder& responder, ChatAnswer answer);

}  // namespace talvo::clientd
