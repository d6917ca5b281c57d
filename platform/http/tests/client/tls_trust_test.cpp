// Which servers the pinned client and the plain client accept: the pin decides alone for the
// pinned client, the trust store and the host name for the plain one. Every refusal is a
// connection failure before any request is sent.
#include "client_fixture.h"

#include <atomic>

namespace talvo::http::testing {
namespace {

namespace asio = boost::asio;
namespace pki = talvo::testing;

class TlsTrust : public ClientFixture {
 protected:
  // A server that answers "hello" and counts the requests that reached it.
  std::unique_ptr<TestServer> serve(TlsIdentity identity) {
    return TestServer::start_tls(
        [this](ServerRequest, Responder& responder) -> asio::awaitable<void> {
          ++requests_;
          co_await responder.respond(200, Fields(), "hello");
        },
        std::move(identity));
  }

  HttpResult<ClientResponse> fetch_root(const Client& client, const TestServer& server) {
    return run(client.fetch(get(server.url("/")), 1024));
  }

  std::atomic<int> requests_{0};
  TestCa ca_;
  pki::EcKey key_ = pki::EcKey::generate(pki::Curve::P256);
};

struct Presented {
  const char* what;
  std::function<TlsIdentity(const pki::EcKey&, const TestCa&)> identity;
};

const Presented kCarryingThePinnedKey[] = {
    {"self-signed", [](const pki::EcKey& key, const TestCa&) { return self_signed_identity(key, loopback_names()); }},
    {"expired", [](const pki::EcKey& key,
                   const TestCa& ca) { return ca.issue(key, loopback_names(), {.from_days = -30, .to_days = -1}); }},
    {"not yet valid",
     [](const pki::EcKey& key, const TestCa&) {
       return self_signed_identity(key, loopback_names(), {.from_days = 1, .to_days = 30});
     }},
    {"for another host",
     [](const pki::EcKey& key, const TestCa& ca) {
       return ca.issue(key, {{"gateway.other.example"}, {}});
     }},
    {"valid", [](const pki::EcKey& key, const TestCa& ca) { return ca.issue(key, loopback_names()); }},
};

TEST_F(TlsTrust, PinnedClientAcceptsAnyCertificateThatCarriesThePinnedKey) {
  Client pinned = client({.connect_timeout = 5s, .trust = pin_of(key_)});
  for (const auto& presented : kCarryingThePinnedKey) {
    SCOPED_TRACE(presented.what);
    auto server = serve(presented.identity(key_, ca_));
    auto answer = fetch_root(pinned, *server);
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello");
    EXPECT_EQ(answer->version, HttpVersion::Http2);
  }
}

TEST_F(TlsTrust, PinnedClientRefusesAValidCertificateOfAnotherKeyBeforeSendingAnything) {
  pki::EcKey other = pki::EcKey::generate(pki::Curve::P256);
  auto server = serve(ca_.issue(other, loopback_names()));

  auto refused = fetch_root(client({.connect_timeout = 5s, .trust = pin_of(key_)}), *server);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + server->url("/") + ")");
  EXPECT_EQ(refused.error().error().causes().at(0), "could not establish a connection");
  EXPECT_NE(refused.error().chain_text().find("public key does not match pinned public key"), std::string::npos)
      << refused.error().chain_text();
  EXPECT_EQ(requests_.load(), 0);

  // The certificate is valid for the plain client that trusts its issuer: only the key differs.
  auto accepted = fetch_root(client({.trust = ca_.trust()}), *server);
  ASSERT_TRUE(accepted) << error_text(accepted);
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(TlsTrust, PlainClientAcceptsOnlyATrustedCertificateForTheHostItConnectsTo) {
  Client plain = client({.connect_timeout = 5s, .trust = ca_.trust()});
  auto trusted = serve(ca_.issue(key_, loopback_names()));
  auto answer = fetch_root(plain, *trusted);
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->body, "hello");

  struct Refused {
    const char* what;
    TlsIdentity identity;
    const char* cause;
  };
  Refused refusals[] = {
      {"self-signed", self_signed_identity(key_, loopback_names()), "certificate"},
      {"expired", ca_.issue(key_, loopback_names(), {.from_days = -30, .to_days = -1}), "expired"},
      {"for another host", ca_.issue(key_, {{"gateway.other.example"}, {}}), "127.0.0.1"},
  };
  for (auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    auto server = serve(std::move(refusal.identity));
    auto result = fetch_root(plain, *server);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_connect()) << result.error().chain_text();
    EXPECT_NE(result.error().chain_text().find(refusal.cause), std::string::npos) << result.error().chain_text();
  }
  EXPECT_EQ(requests_.load(), 1);
}

}  // namespace
}  // namespace talvo::http::testing
