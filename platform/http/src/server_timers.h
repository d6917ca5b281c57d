// Timers of one connection, used only on its strand: the watchdog that ends a phase (an idle
// wait, a header block, a write) when its deadline passes, and a wake-up for one waiting
// coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace talvo::http::detail {

using Clock = std::chrono::steady_clock;

// A time-out in seconds as the error texts show it ("2.5").
std::string seconds_text(Clock::duration duration);

// Calls `on_expiry` once the deadline passes. Moving the deadline later costs no timer
// operation: the timer wakes at the earlier time, finds the later deadline and sleeps again, so
// a connection can set a deadline for every read and write cheaply.
class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry);

  // The watch loop; co_spawn it on the strand with its owner kept alive. Ends after stop().
  boost::asio::awaitable<void> run();
  void stop();

  void expire_at(Clock::time_point deadline);
  void expire_after(Clock::duration timeout) { expire_at(Clock::now() + timeout); }
  void disarm() { expire_at(Clock::time_point::max()); }
  // Whether the deadline passed (and on_expiry ran) since it was last set.
  bool expired() const { return expired_; }

 private:
  boost::asio::steady_timer timer_;
  std::function<void()> on_expiry_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool expired_ = false;
  bool stopped_ = false;
};

// A wake-up for one waiting coroutine at a time. A notify() given while nobody waits is kept
// for the next wait.
class Wakeup {
 public:
  enum class Outcome { woken, timed_out, cancelled };

  explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    notified_ = true;
    timer_.cancel();
  }

  // Waits for notify() or `deadline`; `cancelled` when the awaiting coroutine was cancelled (it
  // must then await nothing more).
  boost::asio::awaitable<Outcome> wait_until(Clock::time_point deadline);
  boost::asio::awaitable<Outcome> wait() { return wait_until(Clock::time_point::max()); }

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace talvo::http::detail
