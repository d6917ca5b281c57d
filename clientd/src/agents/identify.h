// Who is calling: a bearer token, the `x-talvo-agent` header, or the agent named "default".
#pragma once

#include "agents/agents.h"
#include "base/api_error.h"
#include "config/config.h"

#include <talvo/expected.h>

#include <optional>
#include <string_view>

namespace talvo::clientd {

// What identification reads of a request: the first value of each header, as received.
struct AgentHeaders {
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> agent;  // x-talvo-agent
};

// The caller's configuration (never null; it lives as long as the table), found in this order:
//  1. An `authorization` value of visible ASCII (bytes 32 to 126, or tab), at least 7 bytes,
//     beginning with exactly "Bearer " or "bearer ": its token (the rest, spaces and tabs trimmed)
//     names the agent whose token it is. The comparison takes the same time whichever agent's
//     token is compared and wherever the two differ, their lengths included. A header that is
//     missing, unusable or matches no agent is not refused: identification goes on.
//  2. Without an `x-talvo-agent` header, the agent "default".
//  3. Otherwise the configured agent whose name equals the value with spaces and tabs trimmed.
// An agent reached by 2 or 3 must not have a token. Refusals, all 403 forbidden: "malformed
// X-Talvo-Agent" (a non-empty value that is not visible ASCII), "unknown agent {name}" (the
// trimmed value, possibly empty), "agent {name} requires its token". No message carries a token.
talvo::expected<const AgentConfig*, ApiError> identify_agent(const Agents& agents, const AgentHeaders& headers);

}  // namespace talvo::clientd
