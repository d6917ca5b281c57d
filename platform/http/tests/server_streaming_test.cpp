// Streamed answers against a running server: a producer faster than its reader waits (so the
// server holds a bounded amount of the answer), and a client that goes away stops the producer,
// whether it leaves while the producer writes or while it waits for something else.
#include "server_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace talvo::http::testing {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kAnswerBytes = 1024 * 1024 * 1024;  // far more than any buffer on the way
// What the server, both kernels' socket buffers and the client's window may hold together.
constexpr std::size_t kBufferedBound = 32 * 1024 * 1024;

struct Producer {
  std::atomic<std::size_t> written{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> write_failed{false};

  // Writes pieces until kAnswerBytes or a failed write.
  Handler handler() {
    return [this](Request&, Responder& responder) -> asio::awaitable<void> {
      Fields fields{{"content-type", "application/octet-stream"}};
      auto started = co_await responder.start(200, std::move(fields));
      EXPECT_TRUE(started);
      std::string piece(kPiece, 'p');
      while (written.load() < kAnswerBytes) {
        auto sent = co_await responder.write(piece);
        if (!sent) {
          write_failed = true;
          break;
        }
        written += piece.size();
      }
      ended = true;
    };
  }

  bool ended_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return ended.load();
  }
  bool grows_beyond(std::size_t bytes, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (written.load() <= bytes && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return written.load() > bytes;
  }
};

TEST(ServerStreaming, Http1ProducerWaitsForASlowReaderAndStopsWhenItLeaves) {
  Producer producer;
  TestServer server(producer.handler());
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get_request("/produce")));
  ASSERT_TRUE(client.receive(2000ms));
  auto when_stopped_reading = producer.written.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(producer.written.load() - when_stopped_reading, kBufferedBound);
  EXPECT_FALSE(producer.ended.load());

  // Reading lets it go on.
  auto before = producer.written.load();
  for (int i = 0; i < 200; ++i) client.receive(10ms);
  client.pending().clear();
  EXPECT_TRUE(producer.grows_beyond(before, 2000ms));

  client.close();
  EXPECT_TRUE(producer.ended_within(3000ms));
  EXPECT_TRUE(producer.write_failed.load());
}

TEST(ServerStreaming, Http2ProducerWaitsForASlowReaderAndStopsWhenItLeaves) {
  Producer producer;
  TestServer server(producer.handler());
  H2Client client(server.port());
  auto id = client.request("GET", "/produce");
  ASSERT_TRUE(client.run_until([&] { return client.answers[id].body.size() > 0; }));
  auto when_stopped_reading = producer.written.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(producer.written.load() - when_stopped_reading, kBufferedBound);
  EXPECT_FALSE(producer.ended.load());

  auto before = producer.written.load();
  client.run_until([&] { return client.answers[id].body.size() > 4 * kPiece; });
  EXPECT_TRUE(producer.grows_beyond(before, 2000ms));

  client.raw().close();
  EXPECT_TRUE(producer.ended_within(3000ms));
  EXPECT_TRUE(producer.write_failed.load());
}

// A producer that waits between pieces learns of the client's leaving without writing.
struct Waiter {
  std::atomic<int> outcome{0};  // 1: the client went away, 2: the guard timer ran out

  Handler handler() {
    return [this](Request&, Responder& responder) -> asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      Fields fields{{"content-type", "text/event-stream"}};
      (void)co_await responder.start(200, std::move(fields));
      (void)co_await responder.write("data: first\n\n");
      asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
      auto won = co_await (responder.wait_client_gone() || guard.async_wait(asio::use_awaitable));
      outcome = won.index() == 0 ? 1 : 2;
      EXPECT_TRUE(responder.client_gone());
    };
  }
  bool decided_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (outcome.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return outcome.load() != 0;
  }
};

TEST(ServerStreaming, Http1ClientLeavingWakesAWaitingProducer) {
  Waiter waiter;
  TestServer server(waiter.handler());
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get_request("/events")));
  ASSERT_TRUE(client.receive(2000ms));
  client.close();
  ASSERT_TRUE(waiter.decided_within(5000ms));
  EXPECT_EQ(waiter.outcome.load(), 1);
}

TEST(ServerStreaming, Http2StreamResetWakesAWaitingProducerAndSparesTheConnection) {
  Waiter waiter;
  TestServer server(waiter.handler());
  H2Client client(server.port());
  auto id = client.request("GET", "/events");
  ASSERT_TRUE(client.run_until([&] { return !client.answers[id].body.empty(); }));
  client.reset(id);
  ASSERT_TRUE(client.run_until([&] { return waiter.outcome.load() != 0; }));
  EXPECT_EQ(waiter.outcome.load(), 1);
  EXPECT_FALSE(client.closed());
}

}  // namespace
}  // namespace talvo::http::testing
