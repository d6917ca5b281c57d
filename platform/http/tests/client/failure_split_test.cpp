// Failures are told apart by whether the request can have reached the server: every way of not
// getting a connection is a Connect failure, every failure after the request went out is a
// Request failure (no answer head) or a Body failure (the head came, the body broke off).
#include "client_fixture.h"
#include "connect_proxy.h"

namespace talvo::http::testing {
namespace {

namespace asio = boost::asio;
namespace pki = talvo::testing;

// Member order matters: ca_ and key_ are built before trusted_, which that CA issues for that key.
// plain_ trusts only this CA, with 5 s limits that the short-time-out options in the tests lower.
class FailureSplit : public ClientFixture {
 protected:
  TestCa ca_;
  pki::EcKey key_ = pki::EcKey::generate(pki::Curve::P256);
  TlsIdentity trusted_ = ca_.issue(key_, loopback_names());
  ClientOptions plain_ = {.connect_timeout = 5s, .read_timeout = 5s, .trust = ca_.trust()};
};

// One expected failure: a label for the trace, the URL fetched, the client options, the expected
// kind, and a text the error chain must hold; "timeout" instead accepts any wording
// mentions_timeout takes for a time-out.
struct Failing {
  const char* what;
  std::string url;
  ClientOptions options;
  FailureKind kind;
  std::string cause;
};

// Checks the kind and that is_connect() agrees with it. The top message names the URL and reads
// "sending" for Connect and Request failures but "decoding" for Body ones. The cause is looked for
// in the chain.
void expect_failure(const HttpResult<ClientResponse>& result, const Failing& failing) {
  SCOPED_TRACE(failing.what);
  ASSERT_FALSE(result) << "answered " << result->status;
  const HttpError& error = result.error();
  EXPECT_EQ(error.kind(), failing.kind) << error.chain_text();
  EXPECT_EQ(error.is_connect(), failing.kind == FailureKind::Connect);
  std::string top = failing.kind == FailureKind::Body ? "error decoding response body" : "error sending request";
  EXPECT_EQ(error.message(), top + " for url (" + failing.url + ")");
  bool named = failing.cause == "timeout" ? mentions_timeout(error.chain_text())
                                          : error.chain_text().find(failing.cause) != std::string::npos;
  EXPECT_TRUE(named) << error.chain_text();
}

// Each case fails before a request can be sent, so every one must be a Connect failure, whatever
// the layer: DNS, TCP, time-out, proxy tunnel, certificate trust, TLS itself or key pinning.
TEST_F(FailureSplit, EveryWayOfNotGettingAConnectionIsAConnectFailure) {
  auto untrusted = TestServer::start_tls([](ServerRequest, Responder& r) { return r.respond(200, Fields(), "x"); },
                                         self_signed_identity(key_, loopback_names()));
  auto no_tls = TestServer::start_plain([](ServerRequest, Responder& r) { return r.respond(200, Fields(), "x"); });
  auto server =
      TestServer::start_tls([](ServerRequest, Responder& r) { return r.respond(200, Fields(), "x"); }, trusted_);
  auto refusing_proxy = ConnectProxy::start(ConnectProxy::Mode::Refuse);
  StuckListener stuck;
  // silent takes the TCP connection, so its time-out falls in the TLS handshake and not in the
  // connect.
  StuckListener silent(StuckAt::AfterConnect);

  ClientOptions via_refusing_proxy = plain_;
  via_refusing_proxy.proxy = refusing_proxy->url();
  ClientOptions via_dead_proxy = plain_;
  // A proxy URL on a port where nothing listens.
  via_dead_proxy.proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ClientOptions short_connect = plain_;
  short_connect.connect_timeout = 300ms;
  ClientOptions pinned_elsewhere = plain_;
  // Pins a freshly made key, so the server's key can never match.
  pinned_elsewhere.trust = pin_of(pki::EcKey::generate(pki::Curve::P256));

  // A label longer than 63 bytes: the resolver refuses it without asking any name server.
  std::string unresolvable = "https://" + std::string(64, 'a') + ".invalid/";
  std::string closed = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
  std::string never_answers = "https://127.0.0.1:" + std::to_string(stuck.port()) + "/";
  std::string stalls_tls = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  std::string plain_http_as_https = "https://127.0.0.1:" + std::to_string(no_tls->port()) + "/";
  const Failing failures[] = {
      {"name resolution", unresolvable, plain_, FailureKind::Connect, "Could not resolve host"},
      {"a closed port", closed, plain_, FailureKind::Connect, "Couldn't connect to server"},
      {"the connect time-out", never_answers, short_connect, FailureKind::Connect, "timeout"},
      {"the connect time-out in a TLS handshake that stalls", stalls_tls, short_connect, FailureKind::Connect,
       "timeout"},
      {"a proxy that refuses the tunnel", server->url("/"), via_refusing_proxy, FailureKind::Connect,
       "CONNECT tunnel failed, response 403"},
      {"a proxy that is not there", server->url("/"), via_dead_proxy, FailureKind::Connect,
       "Failed to connect to 127.0.0.1"},
      {"an untrusted certificate", untrusted->url("/"), plain_, FailureKind::Connect, "self-signed certificate"},
      {"a server that speaks no TLS", plain_http_as_https, plain_, FailureKind::Connect, "SSL"},
      {"another key than the pinned one", server->url("/"), pinned_elsewhere, FailureKind::Connect,
       "public key does not match pinned public key"},
  };
  for (const auto& failing : failures)
    expect_failure(run(client(failing.options).fetch(get(failing.url), 1024)), failing);
  // The untrusted server did receive its one connection: the certificate check failed after a real
  // handshake began, yet the failure is still a Connect one.
  EXPECT_EQ(untrusted->connections_accepted(), 1u);
}

// The request reaches the server in every case here, so none may be a Connect failure: it is a
// Request failure without an answer head, and a Body failure once the head came.
TEST_F(FailureSplit, AFailureAfterTheRequestWentOutIsNoConnectFailure) {
  // /close: the connection ends after the request arrived; /reset: the stream is reset; /silent:
  // no answer at all; /cut: the head and a part of the body, then the exchange is broken off.
  Handler failing = [](ServerRequest request, Responder& responder) -> asio::awaitable<void> {
    if (request.target == "/close" || request.target == "/reset") co_return responder.abort();
    if (request.target == "/silent") co_return co_await responder.until_gone();
    Fields fields;
    // A declared length of 1000 of which only the 11 bytes of "only a part" are sent, hence the
    // 989 bytes remaining in the HTTP/1.1 case.
    fields.push_back({"content-length", "1000"});
    co_await responder.head(200, std::move(fields));
    co_await responder.write("only a part");
    // Gives the head and the written bytes time to reach the client before the break.
    co_await pause_for(50ms);
    responder.abort();
  };
  auto http1 = TestServer::start_tls(failing, trusted_, Alpn::Http11Only);
  auto http2 = TestServer::start_tls(failing, trusted_);
  ClientOptions short_read = plain_;
  // 300 ms, matching the text the /silent case expects.
  short_read.read_timeout = 300ms;

  const Failing failures[] = {
      {"HTTP/1.1: closed after the request", http1->url("/close"), plain_, FailureKind::Request,
       "Empty reply from server"},
      {"HTTP/2: stream reset before the head", http2->url("/reset"), plain_, FailureKind::Request,
       "HTTP/2 stream 1 was not closed cleanly"},
      {"no head within the read time-out", http2->url("/silent"), short_read, FailureKind::Request,
       "the server sent nothing for 300 ms"},
      {"HTTP/1.1: the body cut off", http1->url("/cut"), plain_, FailureKind::Body,
       "transfer closed with 989 bytes remaining"},
      {"HTTP/2: the body cut off", http2->url("/cut"), plain_, FailureKind::Body, "was not closed cleanly"},
  };
  for (const auto& failing : failures)
    expect_failure(run(client(failing.options).fetch(get(failing.url), 1024)), failing);

  // Read piece by piece, the same break shows after the head, as a failed piece.
  auto streamed = run(client(plain_).send(get(http2->url("/cut"))));
  ASSERT_TRUE(streamed) << error_text(streamed);
  EXPECT_EQ(streamed->status, 200);
  std::string read;
  HttpResult<std::optional<std::string>> piece;
  while ((piece = run(streamed->body.next())) && *piece) read += **piece;
  EXPECT_EQ(read, "only a part");
  // The loop stopped on an error, not on the end of the body.
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().kind(), FailureKind::Body);
  EXPECT_EQ(piece.error().message(), "error reading response body for url (" + http2->url("/cut") + ")");
  // Every further read tells the same.
  auto again = run(streamed->body.next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), piece.error());
}

}  // namespace
}  // namespace talvo::http::testing
