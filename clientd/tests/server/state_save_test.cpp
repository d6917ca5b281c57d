// The running daemon's state saves: the snapshot, the save after a notice, a failed save.
#include "daemon_fixture.h"

#include "agents/spend.h"
#include "server/state_save.h"
#include "state/state_file.h"

#include <talvo/os/files.h>

#include <chrono>
#include <thread>

namespace talvo::clientd {
namespace {

using namespace server_testing;
using gateway_sim_testing::InProcessSimulator;

// Waits (generously: the machine may be loaded) until `done` holds; gives whether it did.
template <class Done>
bool eventually(Done done) {
  // Checks `done` before each sleep, so a condition that already holds returns at once. It polls
  // every 5 ms and gives false once 30 seconds have passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A missing or unreadable file reads as empty text, so a comparison made while waiting fails
// instead of erroring.
std::string file_text(const fs::path& path) {
  auto text = os::read_file(path);
  return text ? *text : std::string();
}

// `daemon_` is declared first, so it is built before the simulator that takes its options and
// destroyed after it.
class StateSave : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = daemon_.config("http://127.0.0.1:" + std::to_string(simulator_.endpoint().port()));
    ASSERT_TRUE(config) << config.error().chain_text();
    LogCapture quiet;
    ASSERT_TRUE(daemon_.setup(std::move(*config)));
  }

  DaemonFixture daemon_;
  InProcessSimulator simulator_{daemon_.simulator_options()};
};

TEST_F(StateSave, SnapshotCountsPendingRequestsAsAbandonedAndChangesNothing) {
  AppState& app = *daemon_.app();
  // The snapshot is expected to add both pending amounts to abandoned: 10 + 5 + 7 = 22. The ledger
  // itself keeps 10 and its two pending entries.
  app.ledger->with_lock([](Ledger& ledger) {
    ledger.abandoned = protocol::Wei{10};
    ledger.verified = protocol::Wei{4};
    ledger.pending.insert(1, protocol::Wei{5});
    ledger.pending.insert(2, protocol::Wei{7});
  });
  settle_spend(*app.agents, "default", protocol::MicroUsd{}, protocol::MicroUsd{3});
  const State state = snapshot_state(app);
  EXPECT_EQ(state.deployment, "84532:0x1111111111111111111111111111111111111111");
  EXPECT_EQ(state.sub_account, protocol::format_address(daemon_.sub_account()));
  EXPECT_EQ(state.abandoned, protocol::Wei{22});
  EXPECT_EQ(state.verified, protocol::Wei{4});
  EXPECT_EQ(state.agents.at("default").spent_micros, protocol::MicroUsd{3});
  EXPECT_EQ(app.ledger->totals().abandoned, protocol::Wei{10});
  EXPECT_EQ(app.ledger->with_lock([](const Ledger& ledger) { return ledger.pending.size(); }), 2u);
}

TEST_F(StateSave, NoticesAreSavedAndTheLatestStateWins) {
  AppState& app = *daemon_.app();
  const fs::path path = daemon_.state_file();
  ASSERT_FALSE(fs::exists(path));
  // Ten notices in a row; only the file that is finally written is checked, against the latest
  // snapshot, whether or not the saves were merged.
  for (int i = 0; i < 10; ++i) {
    app.ledger->with_lock([i](Ledger& ledger) { ledger.verified = protocol::Wei{static_cast<protocol::U128>(i)}; });
    app.state_changed.notify();
  }
  EXPECT_TRUE(eventually([&] { return file_text(path) == serialize_state(snapshot_state(app)); }));

  app.ledger->with_lock([](Ledger& ledger) { ledger.acknowledged = protocol::Wei{99}; });
  app.state_changed.notify();
  // A file that does not parse reads as a default State, so the wait keeps polling instead of
  // failing.
  EXPECT_TRUE(eventually([&] { return parse_state(file_text(path)).value_or(State{}).acknowledged.value() == 99; }));
}

TEST_F(StateSave, AFailedSaveWarnsAndTheNextNoticeTriesAgain) {
  AppState& app = *daemon_.app();
  const fs::path folder = daemon_.state_file().parent_path();
  // Puts a plain file where the state folder was, so writing the state file fails.
  fs::remove_all(folder);
  daemon_.dir().write(folder.filename(), "a file where the folder should be");

  LogCapture capture;
  run_on(daemon_.runtime(), persist_state(daemon_.app()));
  const std::string log = capture.take();
  EXPECT_NE(log.find(" WARN talvo_clientd::server: state not saved error=\""), std::string::npos) << log;

  // Deletes the blocking file, so the next save has to make the folder again before it writes.
  fs::remove(folder);
  app.state_changed.notify();
  EXPECT_TRUE(eventually([&] { return fs::exists(daemon_.state_file()); }));
  std::vector<std::string> names;
  // Only state.json may be left in the folder, so no other file is left behind by the save.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace talvo::clientd
