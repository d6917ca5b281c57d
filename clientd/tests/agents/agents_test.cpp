/*
 * Tests build_agents, which turns a name-keyed map of agent configs plus saved daily spending into
 * a shared agent table. Policies are compiled only for agents that name a file, the first failing
 * policy in name order ends the build, and saved spending passes into the table unchanged. Small
 * WebAssembly text modules written to a temporary directory serve as the policy files.
 */
#include "agents/agents.h"

#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace talvo::clientd {
namespace {

using protocol::MicroUsd;

// Exports memory, alloc and check, and its check returns 0 whatever it is given; it has no
// imports, so it compiles as a policy.
constexpr std::string_view kAllowAll = R"((module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 16))
  (func (export "check") (param i32 i32) (result i32) (i32.const 0))))";

// The same module plus one import; build_agents refuses any import, with the message the failure
// test expects.
constexpr std::string_view kImports = R"((module
  (import "env" "f" (func))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 16))
  (func (export "check") (param i32 i32) (result i32) (i32.const 0))))";

AgentConfig agent(std::string name, std::optional<std::filesystem::path> policy = std::nullopt) {
  AgentConfig config;
  config.name = std::move(name);
  config.policy = std::move(policy);
  return config;
}

// Keyed by name, so build_agents sees the agents in name order whatever order the list gives; a
// repeated name keeps the first config, since emplace does not overwrite.
std::map<std::string, AgentConfig> configured(std::initializer_list<AgentConfig> agents) {
  std::map<std::string, AgentConfig> map;
  for (const auto& config : agents) map.emplace(config.name, config);
  return map;
}

class BuildAgents : public ::testing::Test {
 protected:
  const talvo::testing::TempDir dir_;
};

TEST_F(BuildAgents, CompilesThePoliciesOfTheAgentsThatNameOne) {
  const auto allow = dir_.write("allow.wat", kAllowAll);
  auto agents = build_agents(configured({agent("default"), agent("guarded", allow)}), {});
  ASSERT_TRUE(agents) << agents.error().chain_text();
  EXPECT_NE((*agents)->policy("guarded"), nullptr);
  EXPECT_EQ((*agents)->policy("default"), nullptr);
  // Policy lookup is case-sensitive, so Guarded finds nothing.
  EXPECT_EQ((*agents)->policy("Guarded"), nullptr);
  EXPECT_EQ((*agents)->agents().size(), 2u);
}

TEST_F(BuildAgents, TheFirstPolicyThatFailsInNameOrderEndsTheBuild) {
  const auto imports = dir_.write("imports.wat", kImports);
  const auto missing = dir_.path() / "missing.wasm";
  // Each case lists its two agents with b first, yet the expected error is always agent a's, so
  // the map's name order decides, not the order of the list.
  const struct {
    std::map<std::string, AgentConfig> agents;
    std::string error;
  } cases[] = {
      {configured({agent("b", missing), agent("a", imports)}),
       "policy " + imports.string() + ": policy modules may not import anything"},
      {configured({agent("a", missing), agent("b", imports)}),
       "reading policy " + missing.string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto agents = build_agents(c.agents, {});
    ASSERT_FALSE(agents);
    EXPECT_EQ(agents.error().chain_text(), c.error);
  }
}

TEST_F(BuildAgents, SavedSpendingIsKeptAsItWasUntilTheAgentReservesAgain) {
  // An agent no longer configured, a past day and a day that is no date at all all stay.
  const std::map<std::string, DailySpend> saved = {
      {"default", DailySpend{"2020-01-01", MicroUsd(12)}},
      {"gone", DailySpend{"2026-03-01", MicroUsd(3'000'000)}},
      {"odd", DailySpend{"yesterday", MicroUsd(protocol::kU128Max)}},
  };
  auto agents = build_agents(configured({agent("default")}), saved);
  ASSERT_TRUE(agents);
  EXPECT_EQ(snapshot_spend(**agents), saved);
  // Looked up in the live table, a saved entry shows its amount as spent, nothing reserved, and
  // its saved day.
  EXPECT_EQ((*agents)->spend().find("gone"), (AgentSpend{MicroUsd(3'000'000), MicroUsd(0), "2026-03-01"}));
}

}  // namespace
}  // namespace talvo::clientd
