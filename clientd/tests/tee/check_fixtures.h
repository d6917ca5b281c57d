// What the attestation check's tests share: the local gateway, the TEE's own TLS endpoint
// (a server with a key made at test time, which only a client pinned to that key reaches), a local
// collateral service, and a Gateway configured for all three.
#pragma once

#include "gateway/gateway.h"
#include "tee/attestation_check.h"
#include "tee/summary_cell.h"
#include "tee/test_anchors.h"

#include <talvo/dcap/hex.h>
#include <talvo/protocol/session_key.h>

#include "client_fixture.h"
#include "local_gateway.h"
#include "fake_pcs.h"
#include "tee_fixtures.h"
#include "test_identity.h"
#include "test_server.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo::clientd::tee_testing {

using namespace std::chrono_literals;

// The check's test bench. The seams hold the test roots, a fixed wall clock and a monotonic clock
// that the test moves; the nonce is random as in the daemon.
class CheckFixture : public http::testing::ClientFixture {
 protected:
  CheckFixture() {
    config = test_config();
    config.gateway_url = local_gateway.url();
    config.tee_pccs_url = pcs.base_url();
    auto built = build_gateway(io_.get_executor(), config, protocol::generate_session_key(), Address{});
    if (!built) throw std::runtime_error(built.error().chain_text());
    gateway = *built;
    tdx.tls_pin = tls_pin;
    nitro.document.set("public_key", protocol::nitro_testing::bytes_value(tls_key.public_key_der()));
  }

  test_anchors::CheckSeams seams() {
    auto seams = test_anchors::daemon_seams();
    seams.nitro_root = nitro_root;
    seams.intel_root = intel_root;
    seams.wall_clock = [this] { return wall_clock; };
    seams.monotonic_clock = [this] { return monotonic_clock; };
    return seams;
  }

  AttestationOutcome check() {
    return run(test_anchors::run_attestation_check_with(*gateway, config, summary, seams()));
  }

  // The gateway answers with `nitro`'s document, bound to each request's nonce and naming the TEE
  // endpoint; the wall clock stands at the document's time.
  void answer_nitro() {
    wall_clock = nitro.now;
    auto evidence = std::make_shared<NitroAnswer>(nitro);
    local_gateway.answer([evidence, tls_url = tee_url()](const Bytes& nonce) {
      evidence->document.set("nonce", protocol::nitro_testing::bytes_value(nonce));
      Json answer = evidence->answer();
      answer["tls_url"] = tls_url;
      return Reply{200, answer.dump()};
    });
  }

  // The gateway answers with `tdx`'s quote, bound to each request's nonce and the TEE endpoint's
  // key; the collateral service serves its collateral; the wall clock stands inside its validity.
  void answer_tdx() {
    wall_clock = std::chrono::system_clock::time_point(std::chrono::seconds(dcap::testing::kSyntheticNow));
    dcap::testing::serve_collateral(pcs, tdx.collateral());
    auto evidence = std::make_shared<TdxEvidence>(tdx);
    local_gateway.answer([evidence, config = config, tls_url = tee_url()](const Bytes& nonce) {
      evidence->bind(nonce, config);
      Json answer = evidence->answer();
      answer["tls_url"] = tls_url;
      return Reply{200, answer.dump()};
    });
  }

  std::string tee_url() const { return tee_server->url(""); }

  static std::string refusal(const AttestationOutcome& outcome) {
    return outcome ? "accepted" : outcome.error().display();
  }

  // The endpoint is still (gateway_url, the plain client) and no TEE was seen.
  void expect_no_tee() {
    Endpoint endpoint = current_endpoint(*gateway);
    EXPECT_EQ(endpoint.url, config.gateway_url);
    EXPECT_TRUE(endpoint.client == gateway->plain_client);
    EXPECT_FALSE(gateway->tee_seen.load());
  }

  // What GET "/probe" through the current endpoint answers: the TEE's "pinned", the gateway's
  // reply, or the failure.
  std::string probe_current_endpoint() {
    Endpoint endpoint = current_endpoint(*gateway);
    auto answer = run(endpoint.client.fetch(http::testing::get(endpoint.url + "/probe"), 1024));
    return answer ? answer->body : answer.error().chain_text();
  }

  LocalGateway local_gateway;
  dcap::testing::FakePcs pcs;
  ::talvo::testing::EcKey tls_key = ::talvo::testing::EcKey::generate(::talvo::testing::Curve::P256);
  Hash32 tls_pin = http::testing::pin_of(tls_key).spki_sha256;
  std::unique_ptr<TestServer> tee_server = start_tee_endpoint(tls_key);
  Config config;
  std::shared_ptr<Gateway> gateway;
  AttestationSummaryCell summary;

  NitroAnswer nitro{test_config()};
  TdxEvidence tdx{test_config()};
  Bytes nitro_root = nitro.pki.root.der();
  Bytes intel_root = TdxEvidence::pki().root.der();
  std::chrono::system_clock::time_point wall_clock = nitro.now;
  std::chrono::steady_clock::time_point monotonic_clock = std::chrono::steady_clock::time_point() + 1000h;
};

}  // namespace talvo::clientd::tee_testing
