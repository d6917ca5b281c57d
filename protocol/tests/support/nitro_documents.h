// Synthetic Nitro attestation documents for tests: a P-384 PKI shaped like AWS's (root, zonal and
// instance CAs, the enclave's leaf) and a document builder whose every part can be replaced before
// it is signed. Everything is generated at test time.
#pragma once

#include <talvo/cbor/encode.h>
#include <talvo/cbor/value.h>
#include <talvo/protocol/nitro.h>
#include <talvo/testing/test_pki.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::protocol::nitro_testing {

using cbor::Value;
using ::talvo::testing::Certificate;
using ::talvo::testing::CertificateSpec;
using ::talvo::testing::Curve;
using ::talvo::testing::Digest;
using ::talvo::testing::EcKey;

// The documents' timestamp (2025-06-15T15:06:40.123Z) and the windows around it.
inline constexpr std::uint64_t kTimestampMs = 1'750'000'000'123;
inline constexpr std::int64_t kTimestamp = kTimestampMs / 1000;
inline constexpr std::int64_t kYear = 365 * 86'400;
inline constexpr std::int64_t kHour = 3'600;

inline Bytes repeat(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

// A root, two intermediates and a leaf, all P-384 with SHA-384, valid around kTimestamp.
struct NitroPki {
  EcKey root_key = EcKey::generate(Curve::P384);
  EcKey mid_key = EcKey::generate(Curve::P384);
  EcKey issuer_key = EcKey::generate(Curve::P384);
  EcKey leaf_key = EcKey::generate(Curve::P384);
  Certificate root =
      Certificate::self_signed(CertificateSpec::ca({{"C", "US"}, {"O", "Test"}, {"CN", "test.nitro-root"}},
                                                   kTimestamp - 5 * kYear, kTimestamp + 20 * kYear),
                               root_key);
  Certificate mid = Certificate::issue(
      CertificateSpec::ca({{"CN", "test zonal"}}, kTimestamp - kYear, kTimestamp + kYear), mid_key, root, root_key);
  Certificate issuer = Certificate::issue(
      CertificateSpec::ca({{"CN", "test instance"}}, kTimestamp - 30 * 86'400, kTimestamp + 30 * 86'400), issuer_key,
      mid, mid_key);
  Certificate leaf = issue_leaf(kTimestamp - 3, kTimestamp + 3 * kHour, Digest::Sha384);

  Certificate issue_leaf(std::int64_t not_before, std::int64_t not_after, Digest digest) const {
    auto spec = CertificateSpec::leaf({{"CN", "i-test-enc"}}, not_before, not_after);
    spec.digest = digest;
    return Certificate::issue(spec, leaf_key, issuer, issuer_key);
  }

  static const NitroPki& shared() {
    static const NitroPki pki;
    return pki;
  }
};

inline Value bytes_value(const Bytes& bytes) { return Value::bytes(bytes); }

// A synthetic document: each part can be replaced before build() signs and encodes it.
struct DocumentBuilder {
  explicit DocumentBuilder(const NitroPki& pki) : signer(pki.leaf_key) {
    set("module_id", Value::text("i-test-enc0123"));
    set("digest", Value::text("SHA384"));
    set("timestamp", Value::unsigned_integer(kTimestampMs));
    set("pcrs", Value::map({{Value::integer(0), bytes_value(repeat(48, 0xaa))},
                            {Value::integer(1), bytes_value(repeat(48, 0x00))},
                            {Value::integer(2), bytes_value(repeat(48, 0x00))}}));
    set("certificate", bytes_value(pki.leaf.der()));
    set("cabundle",
        Value::array({bytes_value(pki.root.der()), bytes_value(pki.mid.der()), bytes_value(pki.issuer.der())}));
    set("public_key", bytes_value({'p', 'k'}));
    set("user_data", bytes_value({'u', 'd'}));
    set("nonce", bytes_value(repeat(32, 0x42)));
  }

  // Replaces the entry with this key (the first one), or appends it.
  void set(const std::string& key, Value value) {
    for (auto& [k, v] : payload)
      if (k.is_text() && k.text() == key) {
        v = std::move(value);
        return;
      }
    payload.emplace_back(Value::text(key), std::move(value));
  }
  void erase(const std::string& key) {
    std::erase_if(payload, [&](const auto& entry) { return entry.first.is_text() && entry.first.text() == key; });
  }
  void chain(const std::vector<Certificate>& bundle, const Certificate& leaf) {
    std::vector<Value> entries;
    for (const auto& cert : bundle) entries.push_back(bytes_value(cert.der()));
    set("cabundle", Value::array(std::move(entries)));
    set("certificate", bytes_value(leaf.der()));
  }

  Bytes payload_bytes() const { return payload_override ? *payload_override : cbor::encode(Value::map(payload)); }

  Bytes build() const {
    Bytes protected_bytes = protected_header;
    Bytes payload_encoded = payload_bytes();
    Bytes sig =
        signature ? *signature : signer.sign_raw(cose_sig_structure(protected_bytes, payload_encoded), Digest::Sha384);
    std::vector<Value> parts = {bytes_value(protected_bytes), unprotected, bytes_value(payload_encoded),
                                bytes_value(sig)};
    if (parts_override) parts = parts_override(parts);
    Value outer = Value::array(std::move(parts));
    for (std::uint64_t t : tags) outer = Value::tag(t, std::move(outer));
    return cbor::encode(outer);
  }

  Bytes protected_header = {0xa1, 0x01, 0x38, 0x22};  // {1: -35}
  Value unprotected = Value::map({});
  std::vector<std::pair<Value, Value>> payload;
  std::optional<Bytes> payload_override;
  std::optional<Bytes> signature;
  std::vector<std::uint64_t> tags = {18};
  std::function<std::vector<Value>(std::vector<Value>)> parts_override;
  EcKey signer;
};

}  // namespace talvo::protocol::nitro_testing
