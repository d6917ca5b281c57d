// The asynchronous runtime: one io_context run by a pool of worker threads, and a separate pool
// for blocking jobs (file writes, the state save).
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
