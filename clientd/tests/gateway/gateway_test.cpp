// The Gateway's clients and endpoint: what build_gateway starts with, the settings of the three
// clients as they show against local servers (redirects, proxies, the pin), and the endpoint swap.
#include "connect_proxy.h"
#include "gateway_fixture.h"

#include <talvo/testing/scoped_env.h>

#include <atomic>
#include <thread>

namespace talvo::clientd::testing {
namespace {

namespace asio = boost::asio;
namespace pki = talvo::testing;
using talvo::testing::ScopedEnv;

class GatewayClients : public GatewayFixture {};

TEST_F(GatewayClients, BuildGatewayStartsOnTheConfiguredUrlWithThePlainClient) {
  protocol::SessionKey key = protocol::generate_session_key();
  const protocol::Hash32 public_key = key.public_key();
  Config config = test_config("https://gateway.example");
  config.proxy = "http://127.0.0.1:3128";
  auto gateway = this->gateway(config, std::move(key));

  Endpoint endpoint = current_endpoint(*gateway);
  EXPECT_EQ(endpoint.url, "https://gateway.example");
  EXPECT_TRUE(endpoint.client == gateway->plain_client);
  EXPECT_FALSE(gateway->pccs.client == gateway->plain_client);
  EXPECT_EQ(gateway->gateway_url, "https://gateway.example");
  EXPECT_EQ(gateway->proxy, config.proxy);
  EXPECT_EQ(gateway->pccs.url, "https://pccs.example");
  EXPECT_FALSE(gateway->pccs.cache.get().has_value());
  EXPECT_EQ(gateway->deployment(), test_deployment());
  EXPECT_EQ(gateway->sub_account(), test_sub_account());
  EXPECT_EQ(gateway->session_key().public_key(), public_key);
  EXPECT_FALSE(gateway->tee_seen.load());
}

TEST_F(GatewayClients, EachClientHasItsTimeOutsRedirectPolicyAndTrust) {
  const std::optional<std::string> proxy = "http://127.0.0.1:3128";
  protocol::Hash32 pin;
  pin.fill(0x5a);
  struct Expected {
    const char* client;
    http::ClientOptions options;
    std::optional<std::chrono::milliseconds> read, total;
    unsigned redirects;
  };
  const Expected clients[] = {
      {"plain", plain_client_options(proxy), 600s, std::nullopt, 0},
      {"collateral", collateral_client_options(proxy), std::nullopt, 60s, 10},
      {"pinned", pinned_client_options(pin, proxy), 600s, std::nullopt, 0},
  };
  for (const auto& expected : clients) {
    SCOPED_TRACE(expected.client);
    EXPECT_EQ(expected.options.connect_timeout, 15s);
    EXPECT_EQ(expected.options.read_timeout, expected.read);
    EXPECT_EQ(expected.options.total_timeout, expected.total);
    EXPECT_EQ(expected.options.max_redirects, expected.redirects);
    EXPECT_EQ(expected.options.proxy, proxy);
  }
  EXPECT_TRUE(std::holds_alternative<http::SystemTrust>(clients[0].options.trust));
  EXPECT_TRUE(std::holds_alternative<http::SystemTrust>(clients[1].options.trust));
  const auto* pinned = std::get_if<http::PinnedServerKey>(&clients[2].options.trust);
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->spki_sha256, pin);
  EXPECT_FALSE(plain_client_options(std::nullopt).proxy.has_value());
}

TEST_F(GatewayClients, AProxyTheClientRefusesEndsBuildGatewayWithTheClientsError) {
  Config config = test_config("https://gateway.example");
  config.proxy = "ftp://proxy.example";
  auto built = build_gateway(io_.get_executor(), config, protocol::generate_session_key(), test_sub_account());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().chain_text(),
            "cannot build the HTTPS client: the proxy setting is not usable: unsupported proxy scheme ftp");
}

// /hop/N answers 302 to /hop/N-1; /hop/0 answers 200.
asio::awaitable<void> hops(ServerRequest request, Responder& responder) {
  int left = std::stoi(request.target.substr(5));
  if (left == 0) co_return co_await responder.respond(200, Fields(), "arrived");
  Fields location;
  location.push_back({"location", "/hop/" + std::to_string(left - 1)});
  co_await responder.respond(302, std::move(location), "moved");
}

TEST_F(GatewayClients, OnlyTheCollateralClientFollowsRedirectsAndAtMostTen) {
  pki::EcKey key = pki::EcKey::generate(pki::Curve::P256);
  auto plain_server = TestServer::start_plain(hops);
  auto tls_server = TestServer::start_tls(hops, self_signed_identity(key, loopback_names()));
  auto gateway = this->gateway(test_config(plain_server->url("")));
  auto pinned = build_pinned_client(io_.get_executor(), pin_of(key).spki_sha256, std::nullopt);
  ASSERT_TRUE(pinned) << pinned.error().chain_text();

  struct Case {
    const char* client;
    const http::Client& with;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"plain", gateway->plain_client, plain_server->url("/hop/1"), 302},
      {"pinned", *pinned, tls_server->url("/hop/1"), 302},
      {"collateral", gateway->pccs.client, plain_server->url("/hop/10"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    auto answer = run(c.with.fetch(get(c.url), 1024));
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ(answer->status, c.status);
  }
  auto too_far = run(gateway->pccs.client.fetch(get(plain_server->url("/hop/11")), 1024));
  ASSERT_FALSE(too_far);
  EXPECT_NE(too_far.error().chain_text().find("Maximum (10) redirects followed"), std::string::npos)
      << too_far.error().chain_text();
}

TEST_F(GatewayClients, ThePinnedClientAcceptsThePinnedKeyOnAnyCertificateAndRefusesAnotherKeyAsAConnectFailure) {
  pki::EcKey pinned_key = pki::EcKey::generate(pki::Curve::P256);
  pki::EcKey other_key = pki::EcKey::generate(pki::Curve::P256);
  TestCa ca;
  auto hello = [](ServerRequest, Responder& responder) { return responder.respond(200, Fields(), "hello"); };
  auto pinned = build_pinned_client(io_.get_executor(), pin_of(pinned_key).spki_sha256, std::nullopt);
  ASSERT_TRUE(pinned) << pinned.error().chain_text();

  auto self_signed_expired_elsewhere = TestServer::start_tls(
      hello, self_signed_identity(pinned_key, {{"gateway.other.example"}, {}}, {.from_days = -30, .to_days = -1}));
  auto accepted = run(pinned->fetch(get(self_signed_expired_elsewhere->url("/")), 1024));
  ASSERT_TRUE(accepted) << error_text(accepted);
  EXPECT_EQ(accepted->body, "hello");

  auto other = TestServer::start_tls(hello, ca.issue(other_key, loopback_names()));
  auto refused = run(pinned->fetch(get(other->url("/")), 1024));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().chain_text();
}

// Counts, for each client of a Gateway, whether its request reached `proxy`: the proxy sees a
// CONNECT whether or not the TLS behind it is then accepted.
class GatewayProxies : public GatewayFixture {
 protected:
  std::size_t tunnels_of_all_three(const std::optional<std::string>& proxy, const ConnectProxy& counted) {
    Config config = test_config(server_->url(""));
    config.proxy = proxy;
    auto gateway = this->gateway(config);
    auto pinned = build_pinned_client(io_.get_executor(), pin_of(key_).spki_sha256, gateway->proxy);
    if (!pinned) throw std::runtime_error(pinned.error().chain_text());
    std::size_t before = counted.connects();
    for (const http::Client* client : {&gateway->plain_client, &gateway->pccs.client, &*pinned})
      (void)run(client->fetch(get(server_->url("/")), 1024));
    return counted.connects() - before;
  }

  pki::EcKey key_ = pki::EcKey::generate(pki::Curve::P256);
  std::unique_ptr<TestServer> server_ =
      TestServer::start_tls([](ServerRequest, Responder& r) { return r.respond(200, Fields(), "through"); },
                            self_signed_identity(key_, loopback_names()));
};

TEST_F(GatewayProxies, TheConfiguredProxyCarriesAllThreeClientsAndTheEnvironmentIsIgnored) {
  auto configured = ConnectProxy::start();
  auto from_environment = ConnectProxy::start();
  ScopedEnv https_proxy("HTTPS_PROXY", from_environment->url());
  ScopedEnv lower_https_proxy("https_proxy", from_environment->url());
  ScopedEnv all_proxy("ALL_PROXY", from_environment->url());

  EXPECT_EQ(tunnels_of_all_three(configured->url(), *configured), 3u);
  EXPECT_EQ(from_environment->connects(), 0u);
  EXPECT_EQ(tunnels_of_all_three(std::nullopt, *from_environment), 3u);
}

TEST_F(GatewayClients, AReaderOfTheEndpointSeesTheOldPairOrTheNewOneNeverAMix) {
  auto gateway = this->gateway(test_config("https://gateway.example"));
  auto pinned = build_pinned_client(io_.get_executor(), protocol::Hash32{}, std::nullopt);
  ASSERT_TRUE(pinned);
  const Endpoint configured{gateway->gateway_url, gateway->plain_client};
  const Endpoint attested{"https://tee.gateway.example:8443", *pinned};

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  auto read = [&] {
    while (!done.load()) {
      Endpoint seen = current_endpoint(*gateway);
      bool old_pair = seen.url == configured.url && seen.client == configured.client;
      bool new_pair = seen.url == attested.url && seen.client == attested.client;
      if (!old_pair && !new_pair) ++mixed;
    }
  };
  std::thread reader_a(read), reader_b(read);
  for (int i = 0; i < 20000; ++i) set_endpoint(*gateway, i % 2 == 0 ? attested : configured);
  done = true;
  reader_a.join();
  reader_b.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(current_endpoint(*gateway).url, configured.url);
}

}  // namespace
}  // namespace talvo::clientd::testing
