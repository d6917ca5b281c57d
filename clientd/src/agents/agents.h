// The agent table: the configured agents, their compiled policies and their spending today.
//
// Built once at start-up from the configuration and the saved state, then shared (by reference
// counting) between the application state and every live Reservation, and never replaced. The
// settings and policies are read-only after the build and read without a lock; the spend map is
// the only mutable part and sits behind the one spend lock (agents/spend_book.h; the caps and
// reservations on it are agents/spend.h).
#pragma once

#include "agents/spend_book.h"
#include "config/config.h"
#include "policy/policy.h"
#include "state/state_file.h"

#include <talvo/error.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::clientd {

class Agents {
 public:
  // Use build_agents. Public for tests that need a table without policy files.
  Agents(std::map<std::string, AgentConfig> agents, NameMap<std::shared_ptr<const Policy>> policies,
         const std::map<std::string, DailySpend>& saved);
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // The configured agents by byte order of the names; always holds "default".
  const std::map<std::string, AgentConfig>& agents() const noexcept { return agents_; }

  // The compiled policy of the agent `name`, or null when it has none.
  std::shared_ptr<const Policy> policy(std::string_view name) const;

  // The SHA-256 of one agent's token: identification compares digests, so that the time a
  // comparison takes says nothing of the token, not even its length.
  struct TokenDigest {
    protocol::Hash32 digest;
    const AgentConfig* agent;
  };
  // The agents that have a token, in name order.
  const std::vector<TokenDigest>& token_digests() const noexcept { return tokens_; }

  // Today's spending per agent: the only mutable part, with its own lock.
  SpendBook& spend() const noexcept { return spend_; }

 private:
  std::map<std::string, AgentConfig> agents_;
  NameMap<std::shared_ptr<const Policy>> policies_;
  std::vector<TokenDigest> tokens_;
  mutable SpendBook spend_;
};

// Builds the table: loads the policy of every agent that names one, in name order, and seeds the
// spend map with every saved entry (reserved 0; no entry dropped or checked, so agents that are no
// longer configured keep theirs). Fails with load_policy's first error, unchanged ("reading policy
// {path}" or "policy {path}" over its cause).
Result<std::shared_ptr<Agents>> build_agents(std::map<std::string, AgentConfig> agents,
                                             const std::map<std::string, DailySpend>& saved);

// Every spend entry as the state file keeps it ({day, spent}; reserved left out), by name,
// entries of agents no longer configured included. Taken under the spend lock; rolls no day
// over. Never fails.
std::map<std::string, DailySpend> snapshot_spend(const Agents& agents);

}  // namespace talvo::clientd
