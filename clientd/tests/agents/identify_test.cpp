/*
 * Tests identify_agent, which picks the calling agent from an Authorization header and an
 * agent-name header. It runs against a table of three agents: alpha with a token, beta without
 * one, and default with or without one. A bearer token that matches an agent wins outright.
 * Otherwise a named agent is used if it needs no token, and otherwise default is used. Every
 * refusal has the Forbidden code and a message that never echoes the token.
 */
#include "agents/identify.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace talvo::clientd {
namespace {

constexpr std::string_view kAlphaToken = "alpha-token-0123456789";
constexpr std::string_view kDefaultToken = "default-token-9876543210";

AgentConfig token_agent(std::string name, std::optional<std::string_view> token = std::nullopt) {
  AgentConfig config;
  config.name = std::move(name);
  if (token) config.token = std::string(*token);
  return config;
}

// Built with no policies and no saved spending, since identification reads only names and tokens.
std::shared_ptr<Agents> table(std::optional<std::string_view> default_token = std::nullopt) {
  std::map<std::string, AgentConfig> agents;
  for (auto config : {token_agent("alpha", kAlphaToken), token_agent("beta"), token_agent("default", default_token)}) {
    agents.emplace(config.name, config);
  }
  return std::make_shared<Agents>(std::move(agents), NameMap<std::shared_ptr<const Policy>>{},
                                  std::map<std::string, DailySpend>{});
}

// Borrows the held text, so the string_views in AgentHeaders point into strings that outlive the
// call.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The caller's name, or the refusal's message.
std::string outcome(const Agents& agents, const std::optional<std::string>& authorization,
                    const std::optional<std::string>& agent_header) {
  // Folds both results into one string so each case needs a single comparison; a refusal is also
  // checked to carry ErrorCode::Forbidden.
  auto found = identify_agent(agents, AgentHeaders{view(authorization), view(agent_header)});
  if (found) return "agent " + (*found)->name;
  EXPECT_EQ(found.error().code, ErrorCode::Forbidden);
  return found.error().message;
}

TEST(IdentifyAgent, TriesTheTokenThenTheAgentHeaderThenDefault) {
  const auto agents = table();
  const std::string bearer_alpha = "Bearer " + std::string(kAlphaToken);
  // changed differs in the last character, prefix lacks it, padded wraps the token in spaces and
  // tabs, and not_ascii appends non-ASCII bytes; only the exact token matches, after white space
  // is trimmed.
  const std::string changed = "Bearer alpha-token-0123456780";
  const std::string prefix = "Bearer alpha-token-012345678";
  const std::string padded = "Bearer \t " + std::string(kAlphaToken) + " \t";
  const std::string not_ascii = bearer_alpha + "\xc3\xa9";
  const struct {
    std::optional<std::string> authorization;
    std::optional<std::string> agent_header;
    std::string_view expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "agent default"},
      {bearer_alpha, std::nullopt, "agent alpha"},
      {bearer_alpha, "beta", "agent alpha"},  // the token wins; the header is not read
      {bearer_alpha, "\xff", "agent alpha"},
      {"bearer " + std::string(kAlphaToken), std::nullopt, "agent alpha"},
      {padded, std::nullopt, "agent alpha"},
      {"BEARER " + std::string(kAlphaToken), std::nullopt, "agent default"},
      {"Basic " + std::string(kAlphaToken), std::nullopt, "agent default"},
      {changed, std::nullopt, "agent default"},
      {prefix, std::nullopt, "agent default"},
      {prefix, "alpha", "agent alpha requires its token"},
      {"Bearer ", std::nullopt, "agent default"},  // an empty token matches no agent
      {"Bearer", "beta", "agent beta"},
      {not_ascii, "beta", "agent beta"},
      {"Bearer \x01" + std::string(kAlphaToken), std::nullopt, "agent default"},
      {std::nullopt, "beta", "agent beta"},
      {std::nullopt, "  beta \t", "agent beta"},
      {std::nullopt, "Beta", "unknown agent Beta"},
      {std::nullopt, "gamma", "unknown agent gamma"},
      {std::nullopt, "", "unknown agent "},
      {std::nullopt, " \t ", "unknown agent "},
      {std::nullopt, "be\xfftan", "malformed X-Talvo-Agent"},
      {std::nullopt, "b\xc3\xa9ta", "malformed X-Talvo-Agent"},  // UTF-8, but not visible ASCII
      {std::nullopt, "be\nta", "malformed X-Talvo-Agent"},
      {std::nullopt, "alpha", "agent alpha requires its token"},
  };
  // As the cases show, the scheme matches as Bearer or bearer but not BEARER or Basic. A token
  // that matches nobody falls through to the header or to default instead of being refused. Naming
  // alpha without its token is refused, and header names are trimmed, then matched
  // case-sensitively.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(*agents, c.authorization, c.agent_header), c.expected)
        << "authorization " << c.authorization.value_or("(none)") << ", agent " << c.agent_header.value_or("(none)");
  }
}

TEST(IdentifyAgent, ADefaultAgentWithATokenNeedsIt) {
  const auto agents = table(kDefaultToken);
  // Once default has a token, falling through to it without that token is refused, while a header
  // naming tokenless beta still passes.
  EXPECT_EQ(outcome(*agents, std::nullopt, std::nullopt), "agent default requires its token");
  EXPECT_EQ(outcome(*agents, "Bearer " + std::string(kAlphaToken) + "x", std::nullopt),
            "agent default requires its token");
  EXPECT_EQ(outcome(*agents, "Bearer " + std::string(kDefaultToken), std::nullopt), "agent default");
  EXPECT_EQ(outcome(*agents, std::nullopt, "beta"), "agent beta");
}

TEST(IdentifyAgent, NoRefusalShowsTheTokenThatWasSent) {
  const auto agents = table(kDefaultToken);
  const std::string secret = "Bearer " + std::string(kAlphaToken) + "-guess";
  for (auto header : {std::optional<std::string_view>{}, std::optional<std::string_view>{"alpha"}}) {
    auto found = identify_agent(*agents, AgentHeaders{std::string_view(secret), header});
    ASSERT_FALSE(found);
    // Searching for a fragment of the token, not the whole header, also catches a refusal that
    // quotes only part of it.
    EXPECT_EQ(found.error().message.find("token-0123"), std::string::npos) << found.error().message;
  }
}

}  // namespace
}  // namespace talvo::clientd
