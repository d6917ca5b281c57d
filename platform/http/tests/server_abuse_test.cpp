// Clients that break the rules, against a running server: each gets the protocol's standard
// refusal, and a well-behaved client on another connection is served meanwhile.
#include "server_test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>

namespace talvo::http::testing {
namespace {

// Answers every request with 200 "ok" without reading the body.
Handler ok_handler() {
  return [](Request&, Responder& responder) -> asio::awaitable<void> {
    Response answer{200, {}, "ok"};
    co_await responder.send(std::move(answer));
  };
}

// A well-behaved request on a connection of its own is answered.
void expect_others_served(std::uint16_t port) {
  // A fresh connection: if the abusive client stalled the server, this answer would be missing.
  RawClient other(port);
  ASSERT_TRUE(other.send(get_request("/other")));
  auto answer = other.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

// Pseudo-header fields of a plain GET, for HPACK encoding in the HTTP/2 tests.
std::vector<std::pair<std::string, std::string>> request_head(std::string path = "/") {
  return {{":method", "GET"}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "localhost"}};
}

TEST(ServerAbuse, Http1HeaderBlockOfOneMebibyteIs431) {
  TestServer server(ok_handler());
  RawClient client(server.port());
  // A single field value of 1 MiB, far over the header size limit.
  std::string request = "GET / HTTP/1.1\r\nhost: localhost\r\nx-big: " + std::string(1024 * 1024, 'a') + "\r\n\r\n";
  // The send runs on a thread because the server may stop reading before taking the whole
  // megabyte; the test checks that another client is served meanwhile.
  std::thread sender([&] { client.send(request); });
  expect_others_served(server.port());
  auto answer = client.read_answer();
  sender.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431u);
  // After refusing the request, the server closes the connection.
  EXPECT_TRUE(client.closed_within(3000ms));
}

TEST(ServerAbuse, Http1TenThousandHeaderFieldsIs431) {
  TestServer server(ok_handler());
  RawClient client(server.port());
  std::string request = "GET / HTTP/1.1\r\nhost: localhost\r\n";
  for (int i = 0; i < 10000; ++i) request += "a:b\r\n";  // under the size limit: the count refuses
  request += "\r\n";
  ASSERT_TRUE(client.send(request));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431u);
  EXPECT_TRUE(client.closed_within(3000ms));
  expect_others_served(server.port());
}

TEST(ServerAbuse, Http1ClientSendingOneByteAtATimeGets408AtTheHeaderDeadline) {
  auto options = quick_options();
  // The request is well over 100 bytes, sent one byte every 50 ms, so it would take more than 5 s;
  // the 300 ms header deadline passes long before it is complete.
  options.header_timeout = 300ms;
  TestServer server(ok_handler(), options);
  RawClient client(server.port());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::string request = get_request("/", "x-slow: " + std::string(100, 'z') + "\r\n");
    for (char byte : request) {
      if (stop.load() || !client.send(std::string_view(&byte, 1))) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  expect_others_served(server.port());
  auto answer = client.read_answer(false, 3000ms);
  // Stops the trickle early, so that join does not wait for the whole request to be sent.
  stop = true;
  trickle.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 408u);
  // The 408 also ends the connection, so it is not marked keep-alive.
  EXPECT_FALSE(answer->keep_alive);
}

TEST(ServerAbuse, Http2HeaderBlockOfOneMebibyteEndsTheConnectionOrThe431) {
  TestServer server(ok_handler());
  RawH2 client(server.port());
  auto fields = request_head();
  fields.emplace_back("x-big", std::string(1024 * 1024, 'a'));
  auto block = client.encoder.encode(fields);
  std::string frames;
  // 16384 bytes is HTTP/2's default largest frame payload, so the block goes out as one HEADERS
  // frame followed by CONTINUATION frames.
  constexpr std::size_t kFrame = 16384;
  for (std::size_t at = 0; at < block.size(); at += kFrame) {
    // END_STREAM belongs on the HEADERS frame only, and END_HEADERS on the final frame only.
    bool last = at + kFrame >= block.size();
    frames += h2_frame(at == 0 ? kHeaders : kContinuation,
                       static_cast<std::uint8_t>((at == 0 ? kEndStream : 0) | (last ? kEndHeaders : 0)), 1,
                       block.substr(at, kFrame));
  }
  std::thread sender([&] { client.raw.send(frames); });
  expect_others_served(server.port());
  // Reads frames until the server closes the connection, or for at most 3 s.
  client.pull_until([&] { return client.raw.peer_closed(); }, 3000ms);
  sender.join();
  EXPECT_TRUE(client.raw.peer_closed());
  EXPECT_EQ(client.answered, 0) << "no answer to a request whose header block is over the limit";
}

TEST(ServerAbuse, Http2TenThousandHeaderFieldsIs431OnItsStreamAlone) {
  TestServer server(ok_handler());
  RawH2 client(server.port());
  auto fields = request_head();
  for (int i = 0; i < 10000; ++i) fields.emplace_back("x-h", "v");  // indexed: one byte each
  client.raw.send(h2_frame(kHeaders, kEndStream | kEndHeaders, 1, client.encoder.encode(fields)));
  // A normal request on stream 3 of the same connection shows that the refusal stayed on stream 1.
  client.raw.send(h2_frame(kHeaders, kEndStream | kEndHeaders, 3, client.encoder.encode(request_head())));
  ASSERT_TRUE(client.pull_until([&] { return client.answered == 2; }, 3000ms));
  EXPECT_EQ(client.statuses[1], 431u);
  EXPECT_EQ(client.statuses[3], 200u);
  // No GOAWAY with an error and no close: the connection survives the refused stream.
  EXPECT_FALSE(client.goaway_error);
  EXPECT_FALSE(client.raw.peer_closed());
}

TEST(ServerAbuse, Http2ClientSendingOneByteAtATimeIsClosedAtTheHeaderDeadline) {
  auto options = quick_options();
  options.header_timeout = 300ms;
  TestServer server(ok_handler(), options);
  RawH2 client(server.port());
  // The whole HEADERS frame is built first, then trickled out one byte every 100 ms.
  auto frame = h2_frame(kHeaders, kEndStream | kEndHeaders, 1, client.encoder.encode(request_head()));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (char byte : frame) {
      if (stop.load() || !client.raw.send(std::string_view(&byte, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  expect_others_served(server.port());
  client.pull_until([&] { return client.raw.peer_closed(); }, 3000ms);
  stop = true;
  trickle.join();
  EXPECT_TRUE(client.raw.peer_closed());
  // The server closes the connection and gives no answer, with no 408.
  EXPECT_EQ(client.answered, 0);
}

TEST(ServerAbuse, Http2TenThousandStreamsAreRefusedBeyondTheLimitWithoutEndingTheConnection) {
  std::atomic<int> running{0}, peak{0};
  TestServer server([&](Request& request, Responder& responder) -> asio::awaitable<void> {
    if (request.protocol() != Protocol::http2) {  // the well-behaved client on HTTP/1.1
      Response answer{200, {}, "ok"};
      co_await responder.send(std::move(answer));
      co_return;
    }
    int now = ++running;
    // Raises peak to now unless another handler already stored a larger value; on failure
    // compare_exchange_weak reloads seen and the loop tests again.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // Holding each handler for 2 ms keeps many streams open at once, so the concurrency limit is
    // really reached.
    asio::steady_timer hold(co_await asio::this_coro::executor, 2ms);
    co_await hold.async_wait(asio::use_awaitable);
    --running;
    Response answer{200, {}, "ok"};
    co_await responder.send(std::move(answer));
  });
  RawH2 client(server.port());
  constexpr int kStreams = 10000;
  std::string frames;
  for (int i = 0; i < kStreams; ++i)
    frames += h2_frame(kHeaders, kEndStream | kEndHeaders, 1 + 2 * i, client.encoder.encode(request_head()));
  std::thread sender([&] { client.raw.send(frames); });
  expect_others_served(server.port());
  // Every stream must end either answered or refused; up to 30 s are allowed for 10000 streams.
  client.pull_until([&] { return client.answered + client.refused == kStreams; }, 30000ms);
  sender.join();
  EXPECT_EQ(client.answered + client.refused, kStreams);
  // At least one stream was refused, which shows the limit was hit.
  EXPECT_GT(client.refused, 0);
  EXPECT_EQ(std::count_if(client.statuses.begin(), client.statuses.end(), [](auto& s) { return s.second == 200; }),
            client.answered);
  // The most handlers seen running at once must not exceed the server's default
  // max_concurrent_streams.
  EXPECT_LE(peak.load(), static_cast<int>(ServerOptions{}.max_concurrent_streams));
  EXPECT_FALSE(client.goaway_error);
  EXPECT_FALSE(client.raw.peer_closed());
}

TEST(ServerAbuse, AThousandIdleConnectionsAreClosedAtTheIdleTimeOut) {
  // 1000 client sockets plus the server's own sockets for them need well over the usual descriptor
  // limit.
  if (!allow_descriptors(4096)) GTEST_SKIP() << "the descriptor limit is under the 4096 this test needs";
  auto options = quick_options();
  options.idle_timeout = 500ms;
  // Set above 1000 so that every idle client is accepted rather than left waiting.
  options.max_connections = 2000;
  TestServer server(ok_handler(), options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  expect_others_served(server.port());
  for (auto& client : idle) EXPECT_TRUE(client->closed_within(5000ms));
  // The server's count can lag behind the clients seeing their close, so it is polled for up to 3
  // s.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (server.server().open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.server().open_connections(), 0u);
}

TEST(ServerAbuse, AtMaxConnectionsTheNextWaitsForAFreeSlot) {
  auto options = quick_options();
  options.idle_timeout = 300ms;
  options.max_connections = 2;
  TestServer server(ok_handler(), options);
  RawClient first(server.port()), second(server.port());
  ASSERT_TRUE(first.send(get_request("/")));
  ASSERT_TRUE(second.send(get_request("/")));
  // Both connections stay open after their answers, filling the two slots.
  ASSERT_TRUE(first.read_answer() && second.read_answer());
  RawClient third(server.port());  // waits in the backlog until an idle connection times out
  ASSERT_TRUE(third.send(get_request("/")));
  // The 3 s wait covers the 300 ms idle timeout that frees a slot for the third connection.
  auto answer = third.read_answer(false, 3000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  // The idle first connection was closed to make room.
  EXPECT_TRUE(first.closed_within(2000ms));
}

// Windows has no table of descriptors that sockets could fill.
#ifndef _WIN32
TEST(ServerAbuse, AFullDescriptorTableDoesNotStopTheAcceptLoop) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check that memory can be read before it checks a
  // dynamic type; with no descriptor free it reports every such check as a fault.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  // The original limit is restored once the table has been filled and emptied again.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  TestServer server(ok_handler());
  // A socket made before the table is full can still connect, and the server's accept then
  // fails with EMFILE until descriptors are free again.
  int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  rlimit low = saved;
  // A soft limit of 256 is low enough to fill quickly with dup calls.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // dup(0) until it fails takes every descriptor still free under the lowered limit; the server
  // shares this table, so its accept fails too.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect needs no new descriptor, since the socket was made before the table was filled.
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = get_request("/");
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(200ms);  // several accept attempts fail meanwhile
  for (int fd : fillers) ::close(fd);
  // Descriptors are freed and the limit restored; the accept loop must then take the waiting
  // connection.
  setrlimit(RLIMIT_NOFILE, &saved);

  pollfd p{waiting, POLLIN, 0};
  // Waits up to 3 s for the server's answer.
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char buffer[256];
  auto n = ::recv(waiting, buffer, sizeof buffer, 0);
  ::close(waiting);
  ASSERT_GT(n, 0);
  // The request queued during the failures gets a normal 200.
  EXPECT_TRUE(std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK"));
  expect_others_served(server.port());
}
#endif

}  // namespace
}  // namespace talvo::http::testing
