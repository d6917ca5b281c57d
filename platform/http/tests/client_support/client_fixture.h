// What the client's tests share: a two-thread runtime to run the client on (requests on strands,
// as the daemon runs them), helpers to build requests and clients, a pause for server handlers,
// an eventual check, and listeners that refuse or never answer connections.
#pragma once

#include "test_identity.h"
#include "test_server.h"

#include <talvo/http/client.h>
#include <talvo/testing/sockets.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::http::testing {

using namespace std::chrono_literals;

inline ClientRequest get(std::string url) {
  ClientRequest request;
  request.url = std::move(url);
  return request;
}

inline std::string body_of(const HttpResult<ClientResponse>& response) {
  return response ? response->body : "<failed>";
}

// The error text of a failed result, for assertions that show it.
template <class T>
std::string error_text(const HttpResult<T>& result) {
  return result ? "<succeeded>" : result.error().chain_text();
}

// Whether `text` tells of a time-out in one of curl's wordings ("Timeout was reached", "SSL
// connection timeout", "Connection timed out after …").
inline bool mentions_timeout(const std::string& text) {
  return text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos;
}

// Sleeps on the current coroutine's executor (for server handlers).
inline boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// True as soon as `condition` holds, false if it still does not after `limit` (not a timing
// assertion: the limit only keeps a broken test from hanging).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A 127.0.0.1 port that nothing listens on.
std::uint16_t closed_port();

// A listening socket that nobody serves. By default its accept queue is full: connections to
// it are never established (the kernel drops their handshakes), as with a host that does not
// answer. With AfterConnect, connections are established (the kernel queues them) but nothing is
// ever read or sent, as with a server that stalls the TLS handshake.
enum class StuckAt { Connect, AfterConnect };

class StuckListener {
 public:
  explicit StuckListener(StuckAt at = StuckAt::Connect);
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;
  ~StuckListener();
  std::uint16_t port() const { return port_; }

 private:
  talvo::testing::NativeSocket listener_ = talvo::testing::kNoSocket;
  talvo::testing::NativeSocket filler_ = talvo::testing::kNoSocket;
  std::uint16_t port_ = 0;
};

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ClientFixture() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Runs `operation` on a strand of the runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(operation), boost::asio::use_future).get();
  }

  Client client(ClientOptions options = {}) {
    auto built = Client::build(io_.get_executor(), std::move(options));
    if (!built) throw std::runtime_error(built.error().chain_text());
    return *built;
  }

  boost::asio::io_context io_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace talvo::http::testing
