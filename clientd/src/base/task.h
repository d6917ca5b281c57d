// A task of its own on the runtime, that others can wait for: the serve task and the background
// tasks of the daemon.
#pragma once

#include "base/signals.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace talvo::clientd {

class Task {
 public:
  // Starts `work` on `executor`. It runs to its end whether or not anyone waits for it; an
  // exception that escapes it ends it (and is logged as a warning, target `talvo_clientd`,
  // "task {name} failed"). Holding the Task does not keep the work alive, nor does dropping it stop it.
  static Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work, std::string name);

  // Completes once the work has ended: at once when it has. Any number of waiters, from any
  // executor.
  boost::asio::awaitable<void> join() const { return done_.changed(); }
  bool finished() const { return done_.is_shutting_down(); }

 private:
  explicit Task(ShutdownReceiver done) : done_(std::move(done)) {}
  // Changes when the work ends: its sender is dropped at that moment.
  ShutdownReceiver done_;
};

}  // namespace talvo::clientd
