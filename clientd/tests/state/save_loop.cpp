// Saves the state file at argv[1] over and over, each time with `verified` one higher than the
// file held when it started, until it is killed. The crash-safety test kills it at random
// moments.
#include "state/state_file.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace talvo::clientd;
  State state =
      fresh_state("84532:0x1111111111111111111111111111111111111111", "0x3f17f1962b36e491b30a40b2405849e597ba5fb5");
  state.agents["default"] = DailySpend{"2026-12-16", talvo::protocol::MicroUsd(5)};
  talvo::protocol::U128 round = 1;
  if (auto before = load_state(argv[1], state.deployment, state.sub_account)) round = before->verified.value() + 1;
  for (;; ++round) {
    state.verified = talvo::protocol::Wei(round);
    state.acknowledged = state.verified;
    if (auto saved = save_state(argv[1], state); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().chain_text().c_str());
      return 1;
    }
  }
}
