/*
 * Implements the connection's two timer helpers, each on one steady_timer. Watchdog::run sleeps to
 * the timer's expiry, wakes on expiry or cancel, and calls on_expiry once the stored deadline has
 * passed; so expire_at must cancel only for an earlier deadline. Wakeup::wait_until keeps a
 * notify() as a flag and uses the timer's cancel to cut a sleep short.
 */
#include "server_timers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace talvo::http::detail {

namespace asio = boost::asio;

std::string seconds_text(Clock::duration duration) {
  // Example: 2500 ms gives "2.5" and 30 s gives "30".
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

Watchdog::Watchdog(const asio::any_io_executor& executor, std::function<void()> on_expiry)
    : timer_(executor), on_expiry_(std::move(on_expiry)) {
  timer_.expires_at(Clock::time_point::max());
}

asio::awaitable<void> Watchdog::run() {
  while (!stopped_) {
    if (timer_.expiry() != deadline_) timer_.expires_at(deadline_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    if (deadline_ != Clock::time_point::max() && deadline_ <= Clock::now()) {
      // Reset to max so the expiry fires only once until expire_at sets a new deadline.
      deadline_ = Clock::time_point::max();
      expired_ = true;
      on_expiry_();
    }
  }
}

void Watchdog::stop() {
  stopped_ = true;
  timer_.cancel();
}

void Watchdog::expire_at(Clock::time_point deadline) {
  deadline_ = deadline;
  expired_ = false;
  // An earlier deadline than the one the timer sleeps to must wake it; a later one waits.
  if (deadline < timer_.expiry()) timer_.cancel();
}

asio::awaitable<Wakeup::Outcome> Wakeup::wait_until(Clock::time_point deadline) {
  if (notified_) {
    notified_ = false;
    co_return Outcome::woken;
  }
  timer_.expires_at(deadline);
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (notified_) {
    notified_ = false;
    co_return Outcome::woken;
  }
  if (!ec) co_return Outcome::timed_out;
  auto state = co_await asio::this_coro::cancellation_state;
  // An aborted wait with neither a notify nor a cancelled coroutine is reported as woken; the
  // waiting loops here re-check their state anyway.
  co_return state.cancelled() != asio::cancellation_type::none ? Outcome::cancelled : Outcome::woken;
}

}  // namespace talvo::http::detail
