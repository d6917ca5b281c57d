// What the gateway module's tests share: the client tests' runtime and local servers, a
// configuration pointing at a local gateway, and a Gateway built from it.
#pragma once

#include "client_fixture.h"
#include "gateway/gateway.h"

#include <talvo/protocol/session_key.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace talvo::clientd::testing {

using namespace std::chrono_literals;
using namespace talvo::http::testing;
using talvo::http::Fields;

// The deployment every test gateway is configured for: chain 8453, vault 0x1111…11.
inline protocol::Deployment test_deployment() {
  protocol::Deployment deployment;
  deployment.chain_id = 8453;
  deployment.vault.fill(0x11);
  return deployment;
}

inline protocol::Address test_sub_account() {
  protocol::Address address;
  address.fill(0x22);
  return address;
}

inline Config test_config(std::string gateway_url) {
  Config config;
  config.gateway_url = std::move(gateway_url);
  config.deployment = test_deployment();
  config.tee_pccs_url = "https://pccs.example";
  return config;
}

class GatewayFixture : public ClientFixture {
 protected:
  std::shared_ptr<Gateway> gateway(const Config& config, protocol::SessionKey key = protocol::generate_session_key()) {
    auto built = build_gateway(io_.get_executor(), config, std::move(key), test_sub_account());
    if (!built) throw std::runtime_error(built.error().chain_text());
    return *built;
  }
};

}  // namespace talvo::clientd::testing
