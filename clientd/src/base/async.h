// Coroutine adapters on the runtime: a sleep, a race of two waits, a deadline, the blocking pool.
//
// Races are built on Asio's awaitable operators: the loser of a race is cancelled and awaited
// before the race completes, so nothing it touches outlives it. Waits that should lose cleanly
// must honour cancellation (Asio's own operations and the signals of base/signals.h do).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

namespace talvo::clientd {

// Sleeps for `duration` on the caller's executor. Gives true when the time passed, false when the
// sleep was cancelled first.
inline boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

namespace detail {

// A fair coin per thread, for choosing which of two ready waits wins.
inline bool coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// Which of the two waits of first_of won.
enum class Winner { First, Second };

// Waits for whichever of `first` and `second` completes first and cancels the other. When both
// are ready at once, the winner is chosen at random, so neither can starve the other. Gives the
// winner and its value (std::monostate for a void wait). An exception of the winner propagates.
template <class A, class B>
boost::asio::awaitable<std::pair<Winner, std::variant<detail::RaceValue<A>, detail::RaceValue<B>>>> first_of(
    boost::asio::awaitable<A> first, boost::asio::awaitable<B> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
  if (detail::coin_flip()) {
    auto won = co_await (std::move(first) || std::move(second));
    if (won.index() == 0)
      co_return std::pair{Winner::First, Result(std::in_place_index<0>, std::get<0>(std::move(won)))};
    co_return std::pair{Winner::Second, Result(std::in_place_index<1>, std::get<1>(std::move(won)))};
  }
  auto won = co_await (std::move(second) || std::move(first));
  if (won.index() == 0)
    co_return std::pair{Winner::Second, Result(std::in_place_index<1>, std::get<0>(std::move(won)))};
  co_return std::pair{Winner::First, Result(std::in_place_index<0>, std::get<1>(std::move(won)))};
}

// `operation` with a deadline: its value, or nothing when `timeout` passed first (the operation
// is then cancelled and awaited). For a void operation the value is std::monostate.
template <class T>
boost::asio::awaitable<std::optional<detail::RaceValue<T>>> with_timeout(boost::asio::awaitable<T> operation,
                                                                         std::chrono::steady_clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto won = co_await (std::move(operation) || sleep_for(timeout));
  if (won.index() == 0) co_return std::optional<detail::RaceValue<T>>(std::get<0>(std::move(won)));
  co_return std::nullopt;
}

namespace detail {

// The job's own coroutine. It takes the job by value, so the job's captures live in this frame
// until it has run: a capturing lambda that is itself the coroutine leaves them to the closure,
// whose captures g++ 12 destroys twice.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_job(Job job) {
  if constexpr (std::is_void_v<std::invoke_result_t<Job>>) {
    job();
    co_return;
  } else {
    co_return job();
  }
}

}  // namespace detail

// Runs `job` on the blocking pool and resumes the caller on its own executor with the job's
// value. An exception thrown by the job propagates to the caller.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_blocking(boost::asio::thread_pool& pool, Job job) {
  auto on_pool = detail::run_job(std::move(job));
  co_return co_await boost::asio::co_spawn(pool, std::move(on_pool), boost::asio::use_awaitable);
}

}  // namespace talvo::clientd
