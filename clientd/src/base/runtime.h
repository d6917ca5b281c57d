// The asynchronous runtime, and the concurrency contract that every module follows.
//
// The contract:
//  1. One io_context, run by a pool of worker threads (one per processor). Every asynchronous
//     operation of the daemon runs on it; nothing else runs an event loop or a thread of its own.
//  2. Work is written as C++20 coroutines (boost::asio::awaitable) and started with co_spawn.
//  3. One coroutine per connection, on a strand of its own (boost::asio::make_strand(io)): a
//     connection's state is touched only from that strand and needs no lock.
//  4. An HTTPS client's curl multi handle and every one of its transfers live on one strand; the
//     requests' coroutines reach it by co_spawn or dispatch onto that strand.
//  5. Shared state behind ordinary mutexes (or reader-writer locks), each held only for a short
//     copy or update: never across a co_await, never while waiting for input or output, a timer
//     or another of these locks. No code path holds two at once.
//  6. Blocking work (policy runs, file writes and flushes) only on the blocking pool, reached with
//     run_blocking (base/async.h); never on a worker thread of the io_context.
//  7. Every loop that must end at shutdown takes a ShutdownReceiver (base/signals.h) and races
//     its wait against changed(); the wait helpers of base/async.h do the racing.
//  8. Shutdown in stages with deadlines: signal the watch, wait for the serve task a bounded time,
//     then for the background tasks, then stop the runtime (which drops what is still queued).
#pragma once

#include <talvo/expected.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::clientd {

class Runtime {
 public:
  // Starts the worker threads (one per processor, at least one) and the blocking pool. Fails
  // with the system's message when a thread cannot be started.
  static talvo::expected<std::unique_ptr<Runtime>, std::string> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return *blocking_; }

  // Stops the runtime: handlers still queued are dropped (coroutines suspended on them never
  // resume), the worker threads are joined, and the call waits for blocking jobs that have
  // already started. Idempotent.
  void shutdown();

 private:
  Runtime() = default;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::optional<boost::asio::thread_pool> blocking_;
};

}  // namespace talvo::clientd
