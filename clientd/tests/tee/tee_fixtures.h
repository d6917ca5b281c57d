// Attestation answers for the acceptance tests: a configuration, a synthetic Nitro answer signed by
// a test PKI, and synthetic TDX evidence (quote, collateral, event log) from the verifier's test
// PKI whose report data is the binding that this daemon computes. Everything is made at test time.
#pragma once

#include "config/config.h"
#include "tee/attestation.h"
#include "tee/tdx_quote.h"
#include "tee/test_anchors.h"

#include <talvo/dcap/hex.h>
#include <talvo/protocol/event_log.h>
#include <talvo/protocol/nitro.h>
#include <talvo/protocol/types.h>

#include "nitro_documents.h"
#include "sgx_pki.h"

#include <chrono>
#include <string>

namespace talvo::clientd::tee_testing {

using protocol::Address;
using protocol::Bytes;
using protocol::Hash32;

inline constexpr const char* kGatewayUrl = "https://api.gateway.example";
inline constexpr const char* kTlsUrl = "https://tee.gateway.example";
inline constexpr const char* kValidatorText = "0xabababababababababababababababababababab";
inline const Address kValidator = [] {
  Address a{};
  a.fill(0xab);
  return a;
}();
inline const Hash32 kNonce = [] {
  Hash32 n{};
  n.fill(0x42);
  return n;
}();

// Chain 8453, vault 0x11…11, no pins, require_tee off.
inline Config test_config() {
  Config config;
  config.gateway_url = kGatewayUrl;
  config.deployment.chain_id = 8453;
  config.deployment.vault.fill(0x11);
  config.master.fill(0x22);
  config.tee_pccs_url = std::string(kDefaultPccsUrl);
  return config;
}

inline std::string hex(std::span<const std::uint8_t> bytes) { return dcap::encode_hex(bytes); }

// A Nitro answer whose document binds the configuration's deployment and kValidator, carries
// kNonce and publishes `tls_key` (DER SubjectPublicKeyInfo) as its public_key.
struct NitroAnswer {
  explicit NitroAnswer(const Config& config) : document(pki) {
    document.set("user_data", protocol::nitro_testing::bytes_value(
                                  as_bytes(protocol::gateway_binding(config.deployment, kValidator))));
    document.set("public_key", protocol::nitro_testing::bytes_value(tls_key));
    document.set("nonce", protocol::nitro_testing::bytes_value(Bytes(kNonce.begin(), kNonce.end())));
  }

  static Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  Json answer() const {
    Json out = Json::object();
    out["provider"] = "aws-nitro";
    out["document"] = protocol::encode_base64(document.build());
    out["validator"] = kValidatorText;
    out["tls_url"] = kTlsUrl;
    return out;
  }

  Result<NitroAttestation> verify(const Json& answer, const Config& config) const {
    return test_anchors::verify_nitro_attestation_with_root(answer, kNonce, config, now, pki.root.der());
  }

  const protocol::nitro_testing::NitroPki& pki = protocol::nitro_testing::NitroPki::shared();
  Bytes tls_key = ::talvo::testing::EcKey::generate(::talvo::testing::Curve::P256).public_key_der();
  protocol::nitro_testing::DocumentBuilder document;
  std::chrono::system_clock::time_point now{std::chrono::milliseconds(protocol::nitro_testing::kTimestampMs)};
};

// The compose hash and TLS key hash of the synthetic TDX gateway.
inline const Hash32 kComposeHash = [] {
  Hash32 h{};
  h.fill(0xc0);
  return h;
}();
inline const Hash32 kTlsPin = [] {
  Hash32 h{};
  h.fill(0x5e);
  return h;
}();

// A TDX gateway's evidence: a quote of the verifier's test PKI whose RTMR3 is the replay of
// `event_log` and whose report data is tdx_report_data(kNonce, kTlsPin, deployment, kValidator).
struct TdxEvidence {
  explicit TdxEvidence(const Config& config) {
    bind(kNonce, config);
    set_event_log(R"([{"imr":0,"event_type":1,"digest":")" + std::string(96, 'e') + R"(","event":"boot"},)" +
                  R"({"imr":3,"event_type":134217729,"event":"app-id","event_payload":"0102"},)" +
                  R"({"imr":3,"event_type":134217729,"event":"compose-hash","event_payload":")" + hex(kComposeHash) +
                  R"("}])");
  }

  // The report data that binds `nonce`, tls_pin, the deployment and kValidator.
  void bind(std::span<const std::uint8_t> nonce, const Config& config) {
    quote.td.report_data = protocol::tdx_report_data(nonce, tls_pin, config.deployment, kValidator);
  }

  // The log, with the quote's RTMR3 set to what it replays to.
  void set_event_log(std::string text) {
    event_log = std::move(text);
    auto events =
        protocol::parse_event_log(std::span(reinterpret_cast<const std::uint8_t*>(event_log.data()), event_log.size()));
    quote.td.rtmr[3] = *protocol::replay_rtmr(*events, 3);
  }

  Bytes quote_bytes() const { return dcap::testing::build_quote(quote, pki()); }
  dcap::Collateral collateral() const {
    return dcap::testing::build_collateral(pki(), dcap::testing::tcb_info_json(tcb),
                                           dcap::testing::qe_identity_json(qe));
  }
  Result<VerifiedTdQuote> verify() const {
    return test_anchors::verify_tdx_quote_with_root(quote_bytes(), collateral(), pki().root.der(),
                                                    dcap::testing::kSyntheticNow);
  }
  Json answer() const {
    Json out = Json::object();
    out["provider"] = "dstack-tdx";
    out["quote"] = hex(quote_bytes());
    out["tls_spki_sha256"] = hex(tls_pin);
    out["event_log"] = event_log;
    out["validator"] = kValidatorText;
    out["tls_url"] = kTlsUrl;
    return out;
  }
  // The OS image hash of the quote's MRTD and RTMR0 to RTMR2.
  Hash32 os_image() const {
    return protocol::os_image_hash(quote.td.mr_td, quote.td.rtmr[0], quote.td.rtmr[1], quote.td.rtmr[2]);
  }

  static const dcap::testing::SgxPki& pki() {
    static const dcap::testing::SgxPki shared;
    return shared;
  }

  Hash32 tls_pin = kTlsPin;
  dcap::testing::QuoteSpec quote;
  dcap::testing::TcbInfoSpec tcb;
  dcap::testing::QeIdentitySpec qe;
  std::string event_log;
};

}  // namespace talvo::clientd::tee_testing
