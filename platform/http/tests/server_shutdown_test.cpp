// The graceful shutdown and the bound address, against a running server.
#include "server_test_support.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace talvo::http::testing {
namespace {

// "/slow" waits until released; anything else answers at once.
struct SlowHandler {
  // waiting counts /slow requests that have entered the handler, and released ends their wait.
  // Both are atomics because server threads run the handler while the test thread reads and sets
  // them.
  std::atomic<int> waiting{0};
  std::atomic<bool> released{false};

  Handler handler() {
    return [this](Request& request, Responder& responder) -> asio::awaitable<void> {
      if (request.path() == "/slow") {
        ++waiting;
        // Polls every 5 ms with a timer instead of blocking, so the server threads stay free for
        // other connections and for shutdown.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!released.load()) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      Response answer{200, {}, std::string(request.path()) + " done"};
      co_await responder.send(std::move(answer));
    };
  }
};

// Checks the condition every 5 ms on the test thread until it holds (true) or the timeout passes
// (false). The default timeout is 3 s.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Opens five connections: an HTTP/1.1 one already answered, a silent one, an h2 one whose stream
// finished, and one of each protocol held inside /slow.
TEST(ServerShutdown, OpenRequestsFinishWhileIdleConnectionsCloseAtOnce) {
  SlowHandler slow;
  TestServer server(slow.handler());

  RawClient idle_http1(server.port());
  ASSERT_TRUE(idle_http1.send(get_request("/quick")));
  ASSERT_TRUE(idle_http1.read_answer());
  RawClient silent(server.port());  // connected, nothing sent yet
  H2Client idle_http2(server.port());
  auto quick = idle_http2.request("GET", "/quick");
  ASSERT_TRUE(idle_http2.run_until([&] { return idle_http2.finished(quick); }));

  RawClient busy_http1(server.port());
  ASSERT_TRUE(busy_http1.send(get_request("/slow")));
  H2Client busy_http2(server.port());
  auto slow_stream = busy_http2.request("GET", "/slow");
  // waiting reaches 2 once both /slow requests are inside the handler. Running busy_http2 is also
  // what sends its request out.
  ASSERT_TRUE(busy_http2.run_until([&] { return slow.waiting.load() == 2; }));
  // 5 is the three idle connections plus the two busy ones.
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 5; }));

  server.server().shutdown();
  EXPECT_TRUE(idle_http1.closed_within(1000ms));
  EXPECT_TRUE(silent.closed_within(1000ms));
  EXPECT_TRUE(idle_http2.run_until([&] { return idle_http2.closed(); }, 1000ms));
  EXPECT_TRUE(idle_http2.goaway);
  // The idle h2 connection is expected to get a GOAWAY with NO_ERROR before the server closes it.
  EXPECT_EQ(idle_http2.goaway_error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(busy_http2.run_until([&] { return busy_http2.goaway; }, 1000ms));
  // Only the two connections with open requests are expected to remain.
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 2; }));
  // serve() must not complete while requests are still open.
  EXPECT_FALSE(server.served_within(50ms));
  RawClient late(server.port());
  EXPECT_FALSE(late.connected()) << "no connection is accepted after the shutdown began";

  slow.released = true;
  auto answer = busy_http1.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/slow done");
  // The HTTP/1.1 answer finished during shutdown is expected to carry connection: close.
  EXPECT_EQ(find_field(answer->fields, "connection"), "close");
  EXPECT_TRUE(busy_http1.closed_within(1000ms));
  busy_http1.close();  // the server lingers until the client has closed too
  ASSERT_TRUE(busy_http2.run_until([&] { return busy_http2.closed(); }, 2000ms));
  EXPECT_EQ(busy_http2.answers[slow_stream].body, "/slow done");
  EXPECT_TRUE(server.served_within(2000ms));
  EXPECT_EQ(server.server().open_connections(), 0u);
}

TEST(ServerShutdown, WithoutConnectionsServeCompletesAtOnce) {
  // The handler never answers, and no request is ever sent.
  TestServer server([](Request&, Responder&) -> asio::awaitable<void> { co_return; });
  server.server().shutdown();
  EXPECT_TRUE(server.served_within(1000ms));
  // A second shutdown is expected to do nothing and not fail.
  server.server().shutdown();  // again: nothing happens
}

TEST(ServerShutdown, PortZeroGivesThePortTheSystemChose) {
  TestServer server([](Request&, Responder& responder) -> asio::awaitable<void> {
    Response answer{200, {}, "ok"};
    co_await responder.send(std::move(answer));
  });
  auto endpoint = server.server().local_endpoint();
  EXPECT_NE(endpoint.port(), 0);
  EXPECT_EQ(endpoint.address().to_string(), "127.0.0.1");
  RawClient client(endpoint.port());
  ASSERT_TRUE(client.send(get_request("/")));
  EXPECT_TRUE(client.read_answer());
}

TEST(ServerShutdown, ListeningOnATakenAddressFailsWithTheSystemsMessage) {
  asio::io_context io;
  auto first = listen_on(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first);
  auto taken = first->local_endpoint();
  auto second = listen_on(io.get_executor(), taken);
  ASSERT_FALSE(second);
  // The system's own words for the failure ("Address already in use" on Linux): Windows and wine
  // word it differently.
  const boost::system::error_code in_use = asio::error::address_in_use;
  // The expected wording is "cannot bind <address>:<port>: " followed by the system's own message
  // for address_in_use.
  EXPECT_EQ(second.error().message(),
            "cannot bind 127.0.0.1:" + std::to_string(taken.port()) + ": " + in_use.message());
#ifndef _WIN32
  EXPECT_EQ(in_use.message(), "Address already in use");
#endif
}

}  // namespace
}  // namespace talvo::http::testing
