// The first steps of a chat request, before anything is reserved: the body, the agent, the
// agent's policy, redaction, the members the daemon reads, the forwarded bytes and the estimate.
#pragma once

#include "agents/identify.h"
#include "base/api_error.h"
#include "chat/chat_context.h"
#include "config/config.h"

#include <talvo/expected.h>
#include <talvo/http/server_request.h>
#include <talvo/protocol/tokens.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace talvo::clientd {

// A request that passed intake: what the pricing rounds and the sends need.
struct ChatRequest {
  AgentConfig agent;
  std::string model;
  bool stream = false;
  // Whether the agent asked for the chunks that carry nothing but usage.
  bool include_usage = false;
  // The redacted body as compact JSON: what the gateway receives, shared by every send.
  std::shared_ptr<const std::string> forwarded_body;
  protocol::TokenEstimate estimate;
};

// Runs intake in order; every refusal is the ApiError the agent gets, and nothing has been
// reserved or recorded by then. `body` is the body as read under the local API's limit, or why it
// could not be read. The policy (when the agent has one) runs on the blocking pool.
boost::asio::awaitable<talvo::expected<ChatRequest, ApiError>> intake_chat(
    const ChatContext& context, AgentHeaders headers, talvo::expected<std::string, http::BodyError> body);

}  // namespace talvo::clientd
