// The streams of the held_stream scenario: each is counted in as it begins and waits until its
// batch is complete, or until the simulator stops. A waiter sleeps on a channel of its own that
// the last stream of its batch (or shutdown) fills, so a thousand held streams cost nothing while
// they wait: no timers, and no socket read cancelled and begun again to look at a counter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace talvo::gateway_sim {

class HeldStreams {
 public:
  // Counts a stream in; gives the number of streams that must have begun before it goes on.
  std::uint64_t arrive(std::uint64_t batch);
  // Completes once `count` streams have arrived or release_all() was called.
  boost::asio::awaitable<void> wait_for(std::uint64_t count);
  // Lets every held stream go on, now and from now on.
  void release_all();

 private:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t count;
    std::shared_ptr<Wakeup> wakeup;
  };
  // Takes out the waiters that may go on; the caller wakes them after letting go of the mutex.
  std::vector<Waiter> take_ready();

  std::mutex mutex_;  // guards the fields below
  std::uint64_t arrived_ = 0;
  bool released_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace talvo::gateway_sim
