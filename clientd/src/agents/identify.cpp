#include "agents/identify.h"

#include <talvo/protocol/types.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace talvo::clientd {
namespace {

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || byte == '\t';
  });
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The token of a usable bearer `authorization` value, or nothing.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || authorization->size() < 7 || !is_visible_ascii(*authorization)) return std::nullopt;
  const std::string_view scheme = authorization->substr(0, 7);
  if (scheme != "Bearer " && scheme != "bearer ") return std::nullopt;
  return trim_blanks(authorization->substr(7));
}

// Whether two digests are equal, looking at every byte whatever the first difference.
bool same_digest(const protocol::Hash32& a, const protocol::Hash32& b) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// The agent whose token is `token`. Every agent's digest is compared, so that the time taken
// tells neither which agent matched nor how close a guess came.
const AgentConfig* agent_with_token(const Agents& agents, std::string_view token) {
  const protocol::Hash32 digest = protocol::sha256(token);
  const AgentConfig* found = nullptr;
  for (const auto& candidate : agents.token_digests()) {
    const bool match = same_digest(candidate.digest, digest);
    if (match && found == nullptr) found = candidate.agent;
  }
  return found;
}

ApiError forbidden(std::string message) { return api_error(ErrorCode::Forbidden, std::move(message)); }

}  // namespace

talvo::expected<const AgentConfig*, ApiError> identify_agent(const Agents& agents, const AgentHeaders& headers) {
  if (auto token = bearer_token(headers.authorization)) {
    if (const AgentConfig* agent = agent_with_token(agents, *token)) return agent;
  }
  std::string_view name = "default";
  if (headers.agent) {
    if (!headers.agent->empty() && !is_visible_ascii(*headers.agent)) {
      return talvo::unexpected(forbidden("malformed X-Talvo-Agent"));
    }
    name = trim_blanks(*headers.agent);
  }
  auto found = agents.agents().find(std::string(name));
  if (found == agents.agents().end()) {
    // Only reachable through the header: the configuration always holds "default".
    return talvo::unexpected(forbidden(fmt::format("unknown agent {}", name)));
  }
  if (found->second.token) {
    return talvo::unexpected(forbidden(fmt::format("agent {} requires its token", found->second.name)));
  }
  return &found->second;
}

}  // namespace talvo::clientd
