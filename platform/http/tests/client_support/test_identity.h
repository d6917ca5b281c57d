// TLS identities for the client's test servers, made at test time on the test PKI: a CA, leaf
// certificates with the names and validity the tests choose, self-signed ones, and the pin of a
// key as the pinned client takes it.
#pragma once

#include <talvo/http/client.h>
#include <talvo/testing/test_pki.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo::http::testing {

// What a TLS server presents: its certificate chain (leaf first) and its private key, in PEM.
struct TlsIdentity {
  std::string certificate_chain_pem{};
  std::string private_key_pem{};
};

// Names a certificate is for: DNS names and IPv4 addresses.
struct ServerNames {
  std::vector<std::string> dns{};
  std::vector<std::array<std::uint8_t, 4>> ipv4{};
};

// 127.0.0.1 and localhost, where the test servers listen.
ServerNames loopback_names();

// A validity window in days around now: [now + from_days, now + to_days].
struct Validity {
  int from_days = -1;
  int to_days = 30;
};

// The pinned client's pin for `key`: SHA-256 of its DER SubjectPublicKeyInfo.
PinnedServerKey pin_of(const talvo::testing::EcKey& key);

// A certificate of `key` signed by itself.
TlsIdentity self_signed_identity(const talvo::testing::EcKey& key, const ServerNames& names, Validity validity = {});

// A root CA whose leaf certificates a client given `trust()` accepts.
class TestCa {
 public:
  TestCa();
  TlsIdentity issue(const talvo::testing::EcKey& key, const ServerNames& names, Validity validity = {}) const;
  TrustAnchors trust() const;

 private:
  talvo::testing::EcKey key_;
  talvo::testing::Certificate certificate_;
};

}  // namespace talvo::http::testing
