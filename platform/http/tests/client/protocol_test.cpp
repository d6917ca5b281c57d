// What the client speaks: HTTP/2 by ALPN or HTTP/1.1, pooled connections, exactly the header
// fields it is given, requests it refuses to send, status errors, redirects per client, and the
// shared handle.
#include "client_fixture.h"

// A program may be a client and a server at once (the daemon is): both halves' headers go in one
// file without a clash of names.
#include <talvo/http/server.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>

namespace talvo::http::testing {
namespace {

namespace asio = boost::asio;
namespace pki = talvo::testing;

// Keeps every request that reached the server.
class Recorder {
 public:
  void add(ServerRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  std::vector<ServerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  ServerRequest last() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? ServerRequest{} : requests_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ServerRequest> requests_;
};

class Protocol : public ClientFixture {
 protected:
  Handler recording() {
    return [this](ServerRequest request, Responder& responder) -> asio::awaitable<void> {
      std::string target = request.target;
      recorder_.add(std::move(request));
      if (target == "/slow") co_await pause_for(200ms);
      co_await responder.respond(200, Fields(), "ok");
    };
  }
  std::unique_ptr<TestServer> tls_server(Alpn alpn = Alpn::H2AndHttp11) {
    return TestServer::start_tls(recording(), self_signed_identity(key_, loopback_names()), alpn);
  }
  ClientOptions pinned() { return {.connect_timeout = 5s, .trust = pin_of(key_)}; }

  // Runs `count` fetches of `url` at once and gives their results.
  std::vector<HttpResult<ClientResponse>> fetch_at_once(const Client& client, const std::string& url, int count) {
    std::vector<std::future<HttpResult<ClientResponse>>> futures;
    for (int i = 0; i < count; ++i)
      futures.push_back(asio::co_spawn(asio::make_strand(io_), client.fetch(get(url), 1024), asio::use_future));
    std::vector<HttpResult<ClientResponse>> results;
    for (auto& future : futures) results.push_back(future.get());
    return results;
  }

  pki::EcKey key_ = pki::EcKey::generate(pki::Curve::P256);
  Recorder recorder_;
};

TEST_F(Protocol, ChoosesHttp2ByAlpnAndHttp11WhenTheServerOffersOnlyThat) {
  struct Case {
    Alpn offered;
    HttpVersion spoken;
  };
  for (auto [offered, spoken] :
       {Case{Alpn::H2AndHttp11, HttpVersion::Http2}, Case{Alpn::Http11Only, HttpVersion::Http1_1}}) {
    auto server = tls_server(offered);
    auto answer = run(client(pinned()).fetch(get(server->url("/")), 1024));
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ(answer->version, spoken);
    EXPECT_EQ(recorder_.last().version, spoken);
  }
}

TEST_F(Protocol, SpeaksHttp11WithoutTlsAndNeverAsksForHttp2ThereOrUpgrades) {
  auto server = TestServer::start_plain(recording());
  auto answer = run(client().fetch(get(server->url("/")), 1024));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->version, HttpVersion::Http1_1);
  ServerRequest seen = recorder_.last();
  EXPECT_FALSE(find_field(seen.headers, "upgrade"));
  EXPECT_FALSE(find_field(seen.headers, "http2-settings"));
}

TEST_F(Protocol, PoolsConnectionsPerClientAndMultiplexesHttp2) {
  for (Alpn alpn : {Alpn::H2AndHttp11, Alpn::Http11Only}) {
    auto server = tls_server(alpn);
    Client pooled = client(pinned());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(pooled.fetch(get(server->url("/")), 1024)));
    EXPECT_EQ(server->connections_accepted(), 1u);
  }

  auto server = tls_server();
  Client multiplexing = client(pinned());
  for (const auto& result : fetch_at_once(multiplexing, server->url("/slow"), 16)) EXPECT_EQ(body_of(result), "ok");
  EXPECT_EQ(server->connections_accepted(), 1u);

  // Another client has a pool of its own.
  ASSERT_TRUE(run(client(pinned()).fetch(get(server->url("/")), 1024)));
  EXPECT_EQ(server->connections_accepted(), 2u);
}

TEST_F(Protocol, SendsExactlyTheHeaderFieldsItIsGiven) {
  for (Alpn alpn : {Alpn::H2AndHttp11, Alpn::Http11Only}) {
    SCOPED_TRACE(alpn == Alpn::H2AndHttp11 ? "HTTP/2" : "HTTP/1.1");
    auto server = tls_server(alpn);
    Client plain = client(pinned());

    ASSERT_TRUE(run(plain.fetch(get(server->url("/")), 1024)));
    ServerRequest bare = recorder_.last();
    Fields expected_bare;
    if (alpn == Alpn::Http11Only) expected_bare.push_back({"Host", bare.authority});
    EXPECT_EQ(bare.headers, expected_bare);

    // A body large enough that curl would otherwise ask for 100-continue and name a form type.
    ClientRequest post;
    post.method = "POST";
    post.url = server->url("/");
    post.headers = {{"x-first", "1"}, {"X-Empty", ""}, {"accept", "text/event-stream"}};
    post.body = std::string(2 * 1024 * 1024, 'b');
    ASSERT_TRUE(run(plain.fetch(std::move(post), 1024)));
    ServerRequest seen = recorder_.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body.size(), 2u * 1024 * 1024);
    Fields expected;
    if (alpn == Alpn::Http11Only) expected.push_back({"Host", seen.authority});
    std::string empty_name = alpn == Alpn::Http11Only ? "X-Empty" : "x-empty";
    for (Field field : Fields{{"x-first", "1"}, {empty_name, ""}, {"accept", "text/event-stream"}})
      expected.push_back(field);
    expected.push_back({alpn == Alpn::Http11Only ? "Content-Length" : "content-length", "2097152"});
    EXPECT_EQ(seen.headers, expected);
  }
}

TEST_F(Protocol, RefusesARequestItCannotSendBeforeConnecting) {
  auto server = tls_server();
  struct Case {
    const char* what;
    ClientRequest request;
    const char* cause;
  };
  ClientRequest bad_value = get(server->url("/"));
  bad_value.headers = {{"x-smuggle", "a\r\nx-other: b"}};
  ClientRequest bad_name = get(server->url("/"));
  bad_name.headers = {{"bad name", "x"}};
  ClientRequest bad_method = get(server->url("/"));
  bad_method.method = "GE T";
  Case cases[] = {
      {"another scheme", get("ftp://127.0.0.1/file"), "unsupported URL scheme ftp"},
      {"no URL", get("not a url"), "Bad scheme"},
      {"a line break in a value", bad_value, "the value of the header field x-smuggle holds a line break or NUL"},
      {"a name that is no token", bad_name, "the header field name \"bad name\" cannot be sent"},
      {"a method that is no token", bad_method, "the method \"GE T\" cannot be sent"},
  };
  Client plain = client(pinned());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string url = c.request.url;
    auto refused = run(plain.fetch(std::move(c.request), 1024));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FailureKind::Build);
    EXPECT_EQ(refused.error().chain_text(), "error building request for url (" + url + "): " + c.cause);
  }
  EXPECT_EQ(server->connections_accepted(), 0u);
}

TEST_F(Protocol, StatusErrorsNameTheStatusAndTheUrl) {
  struct Case {
    int status;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {200, std::nullopt},
      {302, std::nullopt},
      {399, std::nullopt},
      {400, "HTTP status client error (400 Bad Request) for url (https://gw.example/v1/pricing)"},
      {404, "HTTP status client error (404 Not Found) for url (https://gw.example/v1/pricing)"},
      {499, "HTTP status client error (499) for url (https://gw.example/v1/pricing)"},
      {500, "HTTP status server error (500 Internal Server Error) for url (https://gw.example/v1/pricing)"},
      {503, "HTTP status server error (503 Service Unavailable) for url (https://gw.example/v1/pricing)"},
      {599, "HTTP status server error (599) for url (https://gw.example/v1/pricing)"},
      {600, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ClientResponse answer;
    answer.status = c.status;
    answer.url = "https://gw.example/v1/pricing";
    auto checked = error_for_status(answer);
    ASSERT_EQ(checked.has_value(), !c.text);
    if (!c.text) continue;
    EXPECT_EQ(checked.error().kind(), FailureKind::Status);
    EXPECT_EQ(checked.error().status(), c.status);
    EXPECT_EQ(checked.error().chain_text(), *c.text);
  }
  // A password in the URL stays out of the text.
  EXPECT_EQ(status_error(404, "https://user:secret@gw.example/x")->message(),
            "HTTP status client error (404 Not Found) for url (https://gw.example/x)");
}

TEST_F(Protocol, FollowsRedirectsOnlyAsFarAsTheClientSays) {
  // /hop/N answers 302 to /hop/N-1; /hop/0 answers 200.
  auto server = TestServer::start_tls(
      [](ServerRequest request, Responder& responder) -> asio::awaitable<void> {
        int hops = std::stoi(request.target.substr(5));
        if (hops == 0) co_return co_await responder.respond(200, Fields(), "arrived");
        Fields location;
        location.push_back({"location", "/hop/" + std::to_string(hops - 1)});
        co_await responder.respond(302, std::move(location), "moved");
      },
      self_signed_identity(key_, loopback_names()));

  auto unfollowed = run(client(pinned()).fetch(get(server->url("/hop/1")), 1024));
  ASSERT_TRUE(unfollowed) << error_text(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(find_field(unfollowed->headers, "location"), "/hop/0");
  EXPECT_EQ(unfollowed->body, "moved");

  ClientOptions following = pinned();
  following.max_redirects = 10;
  Client collateral = client(following);
  auto followed = run(collateral.fetch(get(server->url("/hop/10")), 1024));
  ASSERT_TRUE(followed) << error_text(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->url, server->url("/hop/0"));

  auto streamed = run(collateral.send(get(server->url("/hop/3"))));
  ASSERT_TRUE(streamed) << error_text(streamed);
  EXPECT_EQ(streamed->status, 200);
  auto rest = run(streamed->body.read_all(1024));
  ASSERT_TRUE(rest) << error_text(rest);
  EXPECT_EQ(*rest, "arrived");

  auto too_far = run(collateral.fetch(get(server->url("/hop/11")), 1024));
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().kind(), FailureKind::Request);
  EXPECT_NE(too_far.error().chain_text().find("Maximum (10) redirects followed"), std::string::npos)
      << too_far.error().chain_text();
}

TEST_F(Protocol, HandlesShareOneClientAndARequestInFlightKeepsItAlive) {
  auto server = tls_server();
  Client first = client(pinned());
  Client copy = first;
  EXPECT_TRUE(copy == first);
  EXPECT_FALSE(client(pinned()) == first);

  // The only handle goes while the request waits for its slow answer.
  auto pending =
      asio::co_spawn(asio::make_strand(io_), client(pinned()).fetch(get(server->url("/slow")), 1024), asio::use_future);
  EXPECT_EQ(body_of(pending.get()), "ok");

  // Releasing the last handle closes the pooled connections.
  ASSERT_TRUE(run(first.fetch(get(server->url("/")), 1024)));
  EXPECT_TRUE(eventually([&] { return server->connections_open() == 1; }));
  first = client(pinned());
  copy = first;
  EXPECT_TRUE(eventually([&] { return server->connections_open() == 0; }));
}

}  // namespace
}  // namespace talvo::http::testing
