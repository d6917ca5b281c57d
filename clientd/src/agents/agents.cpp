/*
 * The constructor builds the agent table from the configured agents and their policies. It seeds
 * the spend book from the saved entries and precomputes each token's digest. build_agents loads
 * every policy first, so a policy error means no table is built.
 */
#include "agents/agents.h"

#include <utility>

namespace talvo::clientd {

Agents::Agents(std::map<std::string, AgentConfig> agents, NameMap<std::shared_ptr<const Policy>> policies,
               const std::map<std::string, DailySpend>& saved)
    : agents_(std::move(agents)), policies_(std::move(policies)), spend_(saved) {
  for (const auto& [name, agent] : agents_) {
    // Each digest keeps a pointer into agents_. This stays valid because map nodes do not move and
    // the map is never changed after construction.
    if (agent.token) tokens_.push_back(TokenDigest{protocol::sha256(*agent.token), &agent});
  }
}

std::shared_ptr<const Policy> Agents::policy(std::string_view name) const {
  auto found = policies_.find(name);
  // An agent without a policy, or an unknown name, yields null.
  return found == policies_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Agents>> build_agents(std::map<std::string, AgentConfig> agents,
                                             const std::map<std::string, DailySpend>& saved) {
  NameMap<std::shared_ptr<const Policy>> policies;
  for (const auto& [name, agent] : agents) {
    if (!agent.policy) continue;
    // TALVO_TRY returns the first load error at once, and policies loaded before it are dropped.
    policies.emplace(name, TALVO_TRY(load_policy(*agent.policy)));
  }
  return std::make_shared<Agents>(std::move(agents), std::move(policies), saved);
}

std::map<std::string, DailySpend> snapshot_spend(const Agents& agents) { return agents.spend().snapshot(); }

}  // namespace talvo::clientd
