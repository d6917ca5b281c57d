#include "held_streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace talvo::gateway_sim {

std::uint64_t HeldStreams::arrive(std::uint64_t batch) {
  std::vector<Waiter> ready;
  std::uint64_t complete = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t arrival = ++arrived_;
    complete = (arrival + batch - 1) / batch * batch;
    ready = take_ready();
  }
  for (const auto& waiter : ready) waiter.wakeup->try_send(boost::system::error_code{});
  return complete;
}

boost::asio::awaitable<void> HeldStreams::wait_for(std::uint64_t count) {
  // One slot: a wake-up sent before the wait begins is kept, not lost.
  auto wakeup = std::make_shared<Wakeup>(co_await boost::asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mutex_);
    if (released_ || arrived_ >= count) co_return;
    waiters_.push_back({count, wakeup});
  }
  // A wait cancelled because the client went away leaves its entry behind, to be dropped when its
  // batch completes.
  (void)co_await wakeup->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void HeldStreams::release_all() {
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    ready = take_ready();
  }
  for (const auto& waiter : ready) waiter.wakeup->try_send(boost::system::error_code{});
}

std::vector<HeldStreams::Waiter> HeldStreams::take_ready() {
  std::vector<Waiter> ready;
  auto goes_on = [&](const Waiter& waiter) { return released_ || waiter.count <= arrived_; };
  for (auto& waiter : waiters_)
    if (goes_on(waiter)) ready.push_back(waiter);
  std::erase_if(waiters_, goes_on);
  return ready;
}

}  // namespace talvo::gateway_sim
