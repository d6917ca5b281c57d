// POST /v1/chat/completions: intake, the pricing rounds with their sends, and the answer.
#pragma once

#include "chat/answer.h"
#include "chat/chat_context.h"

#include <talvo/http/server_request.h>
#include <talvo/http/server_responder.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

namespace talvo::clientd {

// The longest chat request body read.
inline constexpr std::size_t kChatBodyLimit = 16 * 1024 * 1024;

// Pricing rounds at most: a gateway whose ETH rate changes on every round is given up on.
inline constexpr int kMaxPricingRounds = 3;

// The whole road of one request, from the headers and the body (or why the body could not be
// read) to the answer to give: refusals as ApiErrors, the gateway's answers as they are to be
// relayed.
boost::asio::awaitable<ChatAnswer> process_chat(ChatContext context, AgentHeaders headers,
                                                talvo::expected<std::string, http::BodyError> body);

// The route handler: reads the body under kChatBodyLimit, runs process_chat and answers. Once
// the body is read, the agent going away ends the request wherever it is: a request already sent
// is then abandoned (its worst case booked), one not yet sent leaves nothing behind.
boost::asio::awaitable<void> chat_completions(ChatContext context, http::Request& request, http::Responder& responder);

}  // namespace talvo::clientd
