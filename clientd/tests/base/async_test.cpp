/*
 * Tests the daemon's async helpers on a real Runtime. These are the shutdown broadcast from
 * ShutdownSender to its receivers, Notify with its one stored permit, first_of and with_timeout
 * for racing waits, run_blocking for jobs on the blocking pool, and joins on Task. Coroutines are
 * spawned with use_future so the test thread can block on their results. Short sleeps let spawned
 * waits reach their suspension before the event under test happens.
 */
#include "base/async.h"
#include "base/runtime.h"
#include "base/signals.h"
#include "base/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace talvo::clientd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on a strand of a four-thread runtime and waits for its value.
template <class F>
auto run(Runtime& runtime, F body) {
  // A fresh strand for each call keeps the coroutine's steps in order, while the other runtime
  // threads stay free for work the test spawned elsewhere.
  auto strand = asio::make_strand(runtime.io());
  return asio::co_spawn(strand, body(), asio::use_future).get();
}

class Async : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime_ = *Runtime::build();
};

TEST_F(Async, ShutdownWakesEveryReceiverAndLaterWaitsEndAtOnce) {
  ShutdownSender sender;
  std::atomic<int> woken{0};
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(asio::co_spawn(
        asio::make_strand(runtime_->io()),
        [receiver = sender.subscribe(), &woken]() -> asio::awaitable<void> {
          co_await receiver.changed();
          ++woken;
        },
        asio::use_future));
  }
  // Gives the eight waits time to start, so a count of 0 shows that none woke before send.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  EXPECT_TRUE(sender.send());
  for (auto& wait : waits) wait.get();
  EXPECT_EQ(woken.load(), 8);
  // A receiver subscribed after send sees the shutdown at once, and its changed() completes
  // without waiting.
  ShutdownReceiver late = sender.subscribe();
  EXPECT_TRUE(late.is_shutting_down());
  run(*runtime_, [&]() -> asio::awaitable<void> { co_await late.changed(); });
}

TEST_F(Async, ShutdownSenderDroppedEndsTheWaitAndSendNeedsAReceiver) {
  auto sender = std::make_unique<ShutdownSender>();
  ShutdownReceiver receiver = sender->subscribe();
  auto wait = asio::co_spawn(runtime_->io(), receiver.changed(), asio::use_future);
  // Destroying the sender also ends the wait and marks the receiver as shutting down; send reports
  // false when no receiver exists, and copies count as receivers until they are destroyed.
  sender.reset();
  wait.get();
  EXPECT_TRUE(receiver.is_shutting_down());

  ShutdownSender lonely;
  EXPECT_EQ(lonely.receiver_count(), 0);
  EXPECT_FALSE(lonely.send());
  {
    ShutdownReceiver copy = lonely.subscribe();
    ShutdownReceiver second = copy;
    EXPECT_EQ(lonely.receiver_count(), 2);
  }
  EXPECT_EQ(lonely.receiver_count(), 0);
}

TEST_F(Async, NotifyStoresOnePermitAndWakesOneWaiterPerNotice) {
  Notify notify;
  notify.notify();
  notify.notify();  // adds nothing to the stored permit
  // Two notices before any wait leave one permit: the first wait takes it, and the second times
  // out after 30 ms.
  auto outcome = run(*runtime_, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto first = co_await with_timeout(notify.notified(), 1s);
    auto second = co_await with_timeout(notify.notified(), 30ms);
    co_return std::pair{first.has_value(), second.has_value()};
  });
  EXPECT_TRUE(outcome.first);
  EXPECT_FALSE(outcome.second);

  std::atomic<int> woken{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    if (co_await with_timeout(notify.notified(), 300ms)) ++woken;
  };
  auto a = asio::co_spawn(asio::make_strand(runtime_->io()), waiter(), asio::use_future);
  auto b = asio::co_spawn(asio::make_strand(runtime_->io()), waiter(), asio::use_future);
  // Both waiters are waiting by now; the single notice wakes one, and the other times out after
  // 300 ms, which gives the count of 1.
  std::this_thread::sleep_for(50ms);
  notify.notify();
  a.get();
  b.get();
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(Async, NoNoticeIsLostWhenWaitsAreCancelledAroundIt) {
  // Waits that time out race with notices; every notice must wake a wait or stay as the permit.
  Notify notify;
  std::atomic<int> received{0};
  std::atomic<bool> all_sent{false};
  constexpr int kNotices = 200;
  auto consumer = asio::co_spawn(
      asio::make_strand(runtime_->io()),
      [&]() -> asio::awaitable<void> {
        // Short waits while notices come, so that most of them race a time-out; once all are
        // sent, one long wait takes a permit that may still be stored.
        while (received.load() < kNotices) {
          // Read before the wait, so a pass that began before all_sent flipped still uses a short
          // wait, and only a later pass waits the full 5 s.
          bool last_wait = all_sent.load();
          auto woken = co_await with_timeout(notify.notified(), last_wait ? 5s : 1ms);
          if (woken) {
            ++received;
          } else if (last_wait) {
            break;
          }
        }
      },
      asio::use_future);
  for (int i = 0; i < kNotices; ++i) {
    notify.notify();
    // Wait until this notice was taken, so that notices never fold into one permit; generous for
    // a loaded machine, and bounded by the clock: a short sleep lasts its 100 microseconds, a
    // millisecond or no time at all, as the system's timer has it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
  }
  all_sent = true;
  consumer.get();
  EXPECT_EQ(received.load(), kNotices);
}

TEST_F(Async, FirstOfTakesTheReadyWaitAndCancelsTheOther) {
  auto outcome = run(*runtime_, [&]() -> asio::awaitable<std::pair<Winner, bool>> {
    // The 1 ms sleep finishes first, so Second wins and its slot in value holds its result, true.
    auto [winner, value] = co_await first_of(sleep_for(10s), sleep_for(1ms));
    co_return std::pair{winner, std::get<1>(value)};
  });
  EXPECT_EQ(outcome.first, Winner::Second);
  EXPECT_TRUE(outcome.second);
}

TEST_F(Async, FirstOfChoosesAtRandomWhenBothAreReady) {
  ShutdownSender sender;
  ShutdownReceiver receiver = sender.subscribe();
  sender.send();
  Notify notify;
  std::set<Winner> seen;
  // Both sides are ready before each race, since the shutdown was sent and a permit is stored, so
  // within 64 runs each side must win at least once.
  for (int i = 0; i < 64 && seen.size() < 2; ++i) {
    notify.notify();
    seen.insert(run(*runtime_, [&]() -> asio::awaitable<Winner> {
      auto [winner, value] = co_await first_of(receiver.changed(), notify.notified());
      co_return winner;
    }));
    // Consume a permit that the race left (when the shutdown won, the notice stays stored).
    run(*runtime_, [&]() -> asio::awaitable<void> { co_await with_timeout(notify.notified(), 1ms); });
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Async, WithTimeoutGivesTheValueOrNothing) {
  auto fast = run(*runtime_, [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 1s);
  });
  EXPECT_EQ(fast, 7);
  auto started = std::chrono::steady_clock::now();
  auto slow = run(*runtime_, [&]() -> asio::awaitable<std::optional<bool>> {
    // The 30 s sleep is cut off at 20 ms; the 5 s bound checks that the timeout, not the sleep,
    // ended the wait.
    co_return co_await with_timeout(sleep_for(30s), 20ms);
  });
  EXPECT_FALSE(slow.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(Async, RunBlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
  auto strand = asio::make_strand(runtime_->io());
  auto outcome = asio::co_spawn(
                     strand,
                     [&]() -> asio::awaitable<std::pair<bool, bool>> {
                       auto caller = std::this_thread::get_id();
                       // The job runs on a pool thread, yet after co_await the coroutine is back
                       // on its strand; an exception thrown in a job reaches the awaiting
                       // coroutine and, through it, the future.
                       auto job_thread =
                           co_await run_blocking(runtime_->blocking_pool(), [] { return std::this_thread::get_id(); });
                       co_return std::pair{job_thread != caller, strand.running_in_this_thread()};
                     }(),
                     asio::use_future)
                     .get();
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
  EXPECT_THROW(run(*runtime_,
                   [&]() -> asio::awaitable<void> {
                     co_await run_blocking(runtime_->blocking_pool(), [] { throw std::runtime_error("disk"); });
                   }),
               std::runtime_error);
}

TEST_F(Async, ATaskCanBeJoinedByManyBeforeAndAfterItEnds) {
  Notify release;
  auto work = [](Notify& go) -> asio::awaitable<void> { co_await go.notified(); };
  // The task waits on release, so it stays unfinished until notified; joins made before and after
  // its end both complete.
  Task task = Task::spawn(runtime_->io().get_executor(), work(release), "test");
  EXPECT_FALSE(task.finished());
  auto early = asio::co_spawn(asio::make_strand(runtime_->io()), task.join(), asio::use_future);
  EXPECT_EQ(early.wait_for(20ms), std::future_status::timeout);
  release.notify();
  early.get();
  EXPECT_TRUE(task.finished());
  run(*runtime_, [&]() -> asio::awaitable<void> { co_await task.join(); });

  // A task that throws ends all the same.
  auto failing = []() -> asio::awaitable<void> {
    // The co_return after the throw makes the lambda a coroutine; a body that throws still lets
    // its joins complete.
    throw std::runtime_error("boom");
    co_return;
  };
  Task failed = Task::spawn(runtime_->io().get_executor(), failing(), "failing");
  run(*runtime_, [&]() -> asio::awaitable<void> { co_await failed.join(); });
  EXPECT_TRUE(failed.finished());
}

}  // namespace
}  // namespace talvo::clientd
