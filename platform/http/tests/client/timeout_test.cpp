// The three time-outs: connecting, waiting for the next piece (restarted by every piece), and the
// whole request. The margins are wide: what is checked is which limit ends a request, never how
// fast anything runs.
#include "client_fixture.h"

namespace talvo::http::testing {
namespace {

namespace asio = boost::asio;
namespace pki = talvo::testing;

class Timeouts : public ClientFixture {
 protected:
  Timeouts() {
    // /trickle: twelve pieces 100 ms apart; /endless: a piece every 50 ms until the client goes;
    // /silent-body: one piece, then nothing.
    server_ = TestServer::start_tls(
        [](ServerRequest request, Responder& responder) -> asio::awaitable<void> {
          co_await responder.head(200, Fields());
          if (request.target == "/silent-body") {
            co_await responder.write("first");
            co_return co_await responder.until_gone();
          }
          int pieces = request.target == "/trickle" ? 12 : 1'000'000;
          auto gap = request.target == "/trickle" ? 100ms : 50ms;
          for (int i = 0; i < pieces; ++i) {
            bool taken = co_await responder.write("piece;");
            if (!taken) co_return;
            co_await pause_for(gap);
          }
          co_await responder.finish();
        },
        self_signed_identity(key_, loopback_names()));
  }

  ClientOptions options() { return {.connect_timeout = 5s, .trust = pin_of(key_)}; }

  pki::EcKey key_ = pki::EcKey::generate(pki::Curve::P256);
  std::unique_ptr<TestServer> server_;
};

TEST_F(Timeouts, ConnectTimeOutEndsAConnectionThatIsNeverEstablished) {
  StuckListener stuck;
  ClientOptions short_connect = options();
  short_connect.connect_timeout = 300ms;
  std::string url = "https://127.0.0.1:" + std::to_string(stuck.port()) + "/";
  auto result = run(client(short_connect).fetch(get(url), 1024));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_connect());
  EXPECT_EQ(result.error().error().causes().at(0), "could not establish a connection");
  EXPECT_TRUE(mentions_timeout(result.error().chain_text())) << result.error().chain_text();
}

TEST_F(Timeouts, ReadTimeOutRestartsWithEveryPieceAndEndsASilentStream) {
  ClientOptions reading = options();
  reading.read_timeout = 600ms;
  Client patient = client(reading);

  // 1.2 s in all, longer than the time-out, but never 600 ms without a piece.
  auto trickled = run(patient.fetch(get(server_->url("/trickle")), 1024));
  ASSERT_TRUE(trickled) << error_text(trickled);
  EXPECT_EQ(trickled->body.size(), 12u * 6);

  auto streamed = run(patient.send(get(server_->url("/silent-body"))));
  ASSERT_TRUE(streamed) << error_text(streamed);
  auto first = run(streamed->body.next());
  ASSERT_TRUE(first && *first) << error_text(first);
  EXPECT_EQ(**first, "first");
  auto silence = run(streamed->body.next());
  ASSERT_FALSE(silence);
  EXPECT_EQ(silence.error().kind(), FailureKind::Body);
  EXPECT_EQ(silence.error().chain_text(), "error reading response body for url (" + server_->url("/silent-body") +
                                              "): the server sent nothing for 600 ms");
}

TEST_F(Timeouts, TotalTimeOutEndsARequestThatKeepsSending) {
  ClientOptions bounded = options();
  bounded.total_timeout = 400ms;
  auto result = run(client(bounded).fetch(get(server_->url("/endless")), 1 << 20));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FailureKind::Body);
  EXPECT_EQ(result.error().chain_text(), "error decoding response body for url (" + server_->url("/endless") +
                                             "): the request did not finish within 400 ms");
}

}  // namespace
}  // namespace talvo::http::testing
