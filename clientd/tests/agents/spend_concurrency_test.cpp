#include "agents/spend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talvo::clientd {
namespace {

using protocol::MicroUsd;
using protocol::U128;

constexpr int kThreads = 64;
constexpr int kRounds = 500;
constexpr U128 kCap = 1'000'000;

// std::barrier on a mutex and a condition variable. libstdc++'s own waits through
// std::atomic::wait, which on Windows checks the value outside its lock and so can sleep through
// the wake-up: the threads then crawl from one stray wake-up to the next.
class Barrier {
 public:
  explicit Barrier(int count, std::function<void()> completion = {})
      : count_(count), completion_(std::move(completion)) {}

  // The last to arrive runs the completion before any of the others goes on.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const long generation = generation_;
    if (++arrived_ < count_) {
      changed_.wait(lock, [&] { return generation_ != generation; });
      return;
    }
    if (completion_) completion_();
    arrived_ = 0;
    ++generation_;
    changed_.notify_all();
  }

 private:
  const int count_;
  std::function<void()> completion_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  long generation_ = 0;
};

// Each round, every thread asks at once for a random cost; only then are the reservations
// settled. Each round is a new day, so the spending starts at 0 again.
struct Round {
  std::vector<U128> asked = std::vector<U128>(kThreads);
  std::vector<std::optional<Reservation>> held = std::vector<std::optional<Reservation>>(kThreads);
};

TEST(ReserveSpendConcurrently, SixtyFourThreadsNeverPassAHardCap) {
  AgentConfig agent;
  agent.name = "busy";
  agent.daily_cap = MicroUsd(kCap);
  const auto agents =
      std::make_shared<Agents>(std::map<std::string, AgentConfig>{{agent.name, agent}},
                               NameMap<std::shared_ptr<const Policy>>{}, std::map<std::string, DailySpend>{});
  Round round;
  int round_number = 0;
  std::vector<std::string> failures;

  // Runs on one thread once every thread has asked: the granted costs fit the cap together, and
  // every refused cost would indeed not have fitted beside them.
  auto check_round = [&]() noexcept {
    U128 granted = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (round.held[t]) granted += round.asked[t];
    }
    for (int t = 0; t < kThreads; ++t) {
      if (!round.held[t] && round.asked[t] <= kCap - std::min(granted, kCap)) {
        failures.push_back("round " + std::to_string(round_number) + ": refused a cost that fitted");
      }
    }
    if (granted > kCap) failures.push_back("round " + std::to_string(round_number) + ": granted past the cap");
    const auto entry = agents->spend().find(agent.name);
    if (!entry || entry->reserved != MicroUsd(granted)) failures.push_back("reserved is not what was granted");
    ++round_number;
  };
  Barrier asked(kThreads, check_round);
  Barrier settled(kThreads);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(static_cast<unsigned>(t));
      for (int r = 0; r < kRounds; ++r) {
        const std::string day = "day " + std::to_string(r);
        // Most rounds cost up to twice a fair share; some hold one cost that takes it all.
        const U128 share = r % 10 == 0 ? kCap : 2 * kCap / kThreads;
        round.asked[t] = 1 + random() % share;
        auto reservation = reserve_spend(agents, agent, MicroUsd(round.asked[t]), day);
        if (reservation) round.held[t].emplace(std::move(reservation).value());
        asked.arrive_and_wait();
        if (round.held[t]) round.held[t]->settle(MicroUsd(random() % 2 == 0 ? 0 : round.asked[t] / 2));
        round.held[t].reset();
        settled.arrive_and_wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(round_number, kRounds);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  EXPECT_EQ(agents->spend().find(agent.name)->reserved, MicroUsd(0));
}

}  // namespace
}  // namespace talvo::clientd
