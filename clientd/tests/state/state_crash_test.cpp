#include "state/state_file.h"

#include <talvo/os/files.h>
#include <talvo/testing/process.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace talvo::clientd {
namespace {

namespace fs = std::filesystem;

// The state the file holds now; fails the test when it is not a complete state.
protocol::Wei saved_round(const fs::path& path, int kill) {
  auto text = os::read_file(path);
  EXPECT_TRUE(text) << "after kill " << kill << ": " << text.error().message();
  if (!text) return {};
  auto state = parse_state(*text);
  EXPECT_TRUE(state) << "after kill " << kill << ": " << state.error().display() << "\n" << *text;
  if (!state) return {};
  EXPECT_EQ(state->verified, state->acknowledged);
  EXPECT_EQ(state->agents.size(), 1u);
  return state->verified;
}

TEST(StateFileCrashSafety, AKillAtAnyMomentLeavesACompleteOldOrNewState) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "state.json";
  testing::ProcessOptions save_loop;
  save_loop.args = {path.string()};
  save_loop.console = false;  // killed, never interrupted
  std::mt19937 rng(20261216);
  // Once a child has completed a save it is in its loop of saves: a kill after a random pause then
  // lands anywhere in a save, whatever the machine's load.
  std::uniform_int_distribution<int> pause_us(0, 4000);
  protocol::Wei last;
  // The sanitizer build checks the memory of the same code; the property itself is shown by the
  // ordinary build's thousand kills.
#ifdef TALVO_SANITIZED_BUILD
  constexpr int kKills = 100;
#else
  constexpr int kKills = 1000;
#endif
  for (int kill = 0; kill < kKills; ++kill) {
    auto child = testing::Child::start(TALVO_SAVE_LOOP_BINARY, save_loop);
    ASSERT_TRUE(child.running());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fs::exists(path) && saved_round(path, kill) > last)) {
      ASSERT_FALSE(child.ended()) << "the save loop ended by itself with status " << child.wait();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the save loop made no progress";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    child.kill();
    child.wait();
    protocol::Wei now = saved_round(path, kill);
    ASSERT_GE(now, last);
    last = now;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace talvo::clientd
