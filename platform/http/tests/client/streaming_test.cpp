// Streamed and whole bodies: body limits, a reader that goes away, cancellation of the awaiting
// coroutine (alone and in a race), and a slow reader that holds the server back instead of
// making the client buffer.
#include "client_fixture.h"

#include <talvo/testing/process_memory.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <fstream>

namespace talvo::http::testing {
namespace {

namespace asio = boost::asio;
namespace pki = talvo::testing;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kBigBody = 100u * 1024 * 1024;

// Starts a new peak of resident memory (Linux: 5 to clear_refs resets VmHWM).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident memory of this process now and at its peak, in bytes (Linux).
std::pair<std::size_t, std::size_t> resident_memory() {
  auto bytes = [](std::string_view field) {
    return static_cast<std::size_t>(::talvo::testing::own_memory_kib(field)) * 1024;
  };
  return {bytes("VmRSS"), bytes("VmHWM")};
}

class Streaming : public ClientFixture {
 protected:
  Streaming() {
    // /sized/N: N bytes; /big: 100 MiB in pieces of 64 KiB as fast as the client takes them;
    // /endless: a piece every 20 ms until the client goes; /silent: no answer.
    handler_ = [this](ServerRequest request, Responder& responder) -> asio::awaitable<void> {
      if (request.target.starts_with("/sized/"))
        co_return co_await responder.respond(200, Fields(), std::string(std::stoul(request.target.substr(7)), 's'));
      if (request.target == "/silent") {
        ++held_;
        co_await responder.until_gone();
        ++gone_;
        co_return;
      }
      co_await responder.head(200, Fields());
      bool big = request.target == "/big";
      const std::string piece(big ? 64 * 1024 : 16, 'p');
      for (std::size_t sent = 0; !big || sent < kBigBody; sent += piece.size()) {
        bool taken = co_await responder.write(piece);
        if (!taken) {
          ++gone_;
          co_return;
        }
        if (!big) co_await pause_for(20ms);
      }
      co_await responder.finish();
    };
  }

  std::unique_ptr<TestServer> serve(Alpn alpn = Alpn::H2AndHttp11) {
    return TestServer::start_tls(handler_, self_signed_identity(key_, loopback_names()), alpn);
  }
  Client pinned() { return client({.connect_timeout = 5s, .trust = pin_of(key_)}); }

  pki::EcKey key_ = pki::EcKey::generate(pki::Curve::P256);
  Handler handler_;
  std::atomic<int> gone_{0};
  std::atomic<int> held_{0};  // requests for /silent that reached the server
};

TEST_F(Streaming, BodiesLongerThanTheLimitAreRefused) {
  auto server = serve();
  Client client = pinned();
  EXPECT_EQ(body_of(run(client.fetch(get(server->url("/sized/1000")), 1000))), std::string(1000, 's'));

  std::string url = server->url("/sized/1001");
  auto whole = run(client.fetch(get(url), 1000));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().chain_text(),
            "error decoding response body for url (" + url + "): the body is longer than the limit of 1000 bytes");

  auto streamed = run(client.send(get(url)));
  ASSERT_TRUE(streamed) << error_text(streamed);
  auto rest = run(streamed->body.read_all(1000));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), whole.error());
}

TEST_F(Streaming, DroppingTheReaderEndsTheTransfer) {
  for (Alpn alpn : {Alpn::H2AndHttp11, Alpn::Http11Only}) {
    auto server = serve(alpn);
    Client client = pinned();
    {
      auto streamed = run(client.send(get(server->url("/endless"))));
      ASSERT_TRUE(streamed) << error_text(streamed);
      ASSERT_TRUE(run(streamed->body.next()));
    }
    EXPECT_TRUE(eventually([&] { return gone_ == 1; }));
    gone_ = 0;
    EXPECT_EQ(body_of(run(client.fetch(get(server->url("/sized/5")), 100))), "sssss");
  }
}

TEST_F(Streaming, ACancelledWaitAbortsItsTransferAndEndsWithACancelledError) {
  auto server = serve();
  Client client = pinned();
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(io_);
  auto waiting = asio::co_spawn(strand, client.fetch(get(server->url("/silent")), 100),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The server holds the request; then the coroutine is cancelled from its own strand.
  ASSERT_TRUE(eventually([&] { return held_ == 1; }));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), FailureKind::Cancelled);
  EXPECT_EQ(cancelled.error().chain_text(),
            "error sending request for url (" + server->url("/silent") + "): the request was cancelled");
  EXPECT_TRUE(eventually([&] { return gone_ == 1; }));
}

TEST_F(Streaming, ARequestLosesARaceCleanlyMidTransfer) {
  for (Alpn alpn : {Alpn::H2AndHttp11, Alpn::Http11Only}) {
    SCOPED_TRACE(alpn == Alpn::H2AndHttp11 ? "HTTP/2" : "HTTP/1.1");
    auto server = serve(alpn);
    Client client = pinned();
    gone_ = 0;

    // The body never ends: the timer wins, the read is cancelled and awaited.
    auto winner = run([&]() -> asio::awaitable<std::size_t> {
      auto streamed = co_await client.send(get(server->url("/endless")));
      if (!streamed) co_return 99;
      auto raced = co_await (streamed->body.read_all(1 << 20) || pause_for(150ms));
      co_return raced.index();
    }());
    EXPECT_EQ(winner, 1u);
    EXPECT_TRUE(eventually([&] { return gone_ == 1; }));

    // The same with no head at all, once the server holds the request.
    held_ = 0;
    winner = run([&]() -> asio::awaitable<std::size_t> {
      auto held = [&]() -> asio::awaitable<void> {
        while (held_ == 0) co_await pause_for(2ms);
      };
      auto raced = co_await (client.fetch(get(server->url("/silent")), 100) || held());
      co_return raced.index();
    }());
    EXPECT_EQ(winner, 1u);
    EXPECT_TRUE(eventually([&] { return gone_ == 2; }));

    // The client goes on serving.
    EXPECT_EQ(body_of(run(client.fetch(get(server->url("/sized/3")), 100))), "sss");
  }
}

TEST_F(Streaming, AnAbortedHttp2StreamIsResetAtOnceAndItsSiblingGoesOn) {
  auto server = serve();
  Client client = pinned();
  auto first = run(client.send(get(server->url("/endless"))));
  auto second = run(client.send(get(server->url("/endless"))));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run(first->body.next()));
  first->body = BodyReader();
  // The server learns of the reset while the other stream still runs on the same connection.
  EXPECT_TRUE(eventually([&] { return gone_ == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(second->body.next()));
  EXPECT_EQ(server->connections_accepted(), 1u);
  EXPECT_EQ(gone_.load(), 1);
}

TEST_F(Streaming, ASlowReaderHoldsTheServerBackInsteadOfBeingBuffered) {
  for (Alpn alpn : {Alpn::H2AndHttp11, Alpn::Http11Only}) {
    const char* protocol = alpn == Alpn::H2AndHttp11 ? "HTTP/2" : "HTTP/1.1";
    SCOPED_TRACE(protocol);
    auto server = serve(alpn);
    Client client = pinned();
    reset_peak_memory();
    auto [before, peak_before] = resident_memory();
    auto started = std::chrono::steady_clock::now();
    std::size_t pieces = 0;
    auto received = run([&]() -> asio::awaitable<std::size_t> {
      auto streamed = co_await client.send(get(server->url("/big")));
      if (!streamed) co_return 0;
      std::size_t total = 0, since_pause = 0;
      while (true) {
        auto piece = co_await streamed->body.next();
        if (!piece || !*piece) break;
        total += (*piece)->size();
        since_pause += (*piece)->size();
        ++pieces;
        // At most about 200 MiB/s: slower than the server over loopback, so the client pauses.
        if (since_pause >= 1024 * 1024) {
          since_pause = 0;
          co_await pause_for(5ms);
        }
      }
      co_return total;
    }());
    auto [after, peak_after] = resident_memory();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::size_t growth = peak_after > before ? peak_after - before : 0;
    std::printf(
        "[ figure   ] %s: 100 MiB read slowly in %zu pieces over %.2f s; peak resident memory grew by %.1f MiB\n",
        protocol, pieces, seconds, growth / 1048576.0);
    EXPECT_EQ(received, kBigBody);
#if !defined(__SANITIZE_ADDRESS__)
    // Buffered whole, the body alone would be 100 MiB. (AddressSanitizer holds freed memory back,
    // so the figure means nothing there.)
    EXPECT_LT(growth, 40u * 1024 * 1024);
#endif
  }
}

}  // namespace
}  // namespace talvo::http::testing
