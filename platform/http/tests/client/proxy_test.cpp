// The proxy: one given for all requests, with the environment then ignored, or the environment's
// when none is given.
#include "client_fixture.h"
#include "connect_proxy.h"

#include <talvo/testing/scoped_env.h>

namespace talvo::http::testing {
namespace {

namespace pki = talvo::testing;
using talvo::testing::ScopedEnv;

class Proxy : public ClientFixture {
 protected:
  HttpResult<ClientResponse> fetch_through(ClientOptions options) {
    options.connect_timeout = 5s;
    options.trust = pin_of(key_);
    return run(client(std::move(options)).fetch(get(server_->url("/")), 1024));
  }

  pki::EcKey key_ = pki::EcKey::generate(pki::Curve::P256);
  std::unique_ptr<TestServer> server_ =
      TestServer::start_tls([](ServerRequest, Responder& r) { return r.respond(200, Fields(), "through"); },
                            self_signed_identity(key_, loopback_names()));
  std::unique_ptr<ConnectProxy> proxy_ = ConnectProxy::start();
  std::string target_ = "127.0.0.1:" + std::to_string(server_->port());
};

TEST_F(Proxy, AGivenProxyCarriesEveryRequestAndTheEnvironmentIsIgnored) {
  auto refusing = ConnectProxy::start(ConnectProxy::Mode::Refuse);
  ScopedEnv https_proxy("HTTPS_PROXY", refusing->url());
  ScopedEnv all_proxy("ALL_PROXY", refusing->url());
  ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");

  for (std::string text : {proxy_->url(), "127.0.0.1:" + std::to_string(proxy_->port())}) {
    SCOPED_TRACE(text);
    auto answer = fetch_through({.proxy = text});
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ(answer->body, "through");
  }
  EXPECT_EQ(proxy_->connects(), 2u);
  EXPECT_EQ(proxy_->last_target(), target_);
  EXPECT_EQ(refusing->connects(), 0u);
}

TEST_F(Proxy, WithoutAProxyTheEnvironmentDecides) {
  {
    ScopedEnv https_proxy("HTTPS_PROXY", proxy_->url());
    auto answer = fetch_through({});
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ(proxy_->connects(), 1u);
  }
  {
    ScopedEnv https_proxy("https_proxy", proxy_->url());
    ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    ASSERT_TRUE(fetch_through({}));
    EXPECT_EQ(proxy_->connects(), 1u);
  }
  ASSERT_TRUE(fetch_through({}));
  EXPECT_EQ(proxy_->connects(), 1u);
}

TEST_F(Proxy, OptionsTheClientCannotUseAreRefusedWhenItIsBuilt) {
  auto built = Client::build(io_.get_executor(), {.proxy = "ftp://user:secret@proxy.example"});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().chain_text(),
            "cannot build the HTTPS client: the proxy setting is not usable: unsupported proxy scheme ftp");
  auto zero = Client::build(io_.get_executor(), {.read_timeout = 0ms});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().chain_text(), "cannot build the HTTPS client: the read time-out must be positive");
}

}  // namespace
}  // namespace talvo::http::testing
