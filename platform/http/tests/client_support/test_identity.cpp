/*
 * Builds test certificates on the test PKI. leaf_spec turns the chosen names and validity into a
 * leaf spec with a serverAuth usage and a SubjectAltName extension. self_signed_identity signs
 * that spec with the leaf's own key, and TestCa::issue signs it with the CA key. The CA is a fresh
 * P-256 root, valid from a day ago to 30 days ahead.
 */
#include "test_identity.h"

#include <openssl/sha.h>

#include <ctime>

namespace talvo::http::testing {

namespace pki = talvo::testing;

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

// The DER of a SubjectAltName value: a SEQUENCE of dNSName [2] and iPAddress [7] entries.
pki::RawExtension subject_alt_names(const ServerNames& names) {
  pki::Der entries;
  auto add = [&](std::uint8_t tag, const std::uint8_t* data, std::size_t size) {
    entries.push_back(tag);
    entries.push_back(static_cast<std::uint8_t>(size));
    entries.insert(entries.end(), data, data + size);
  };
  // 0x82 is the context-specific tag [2] for DNS names and 0x87 the tag [7] for IP addresses; each
  // length, and the outer SEQUENCE length, is written as a single byte.
  for (const auto& dns : names.dns) add(0x82, reinterpret_cast<const std::uint8_t*>(dns.data()), dns.size());
  for (const auto& ip : names.ipv4) add(0x87, ip.data(), ip.size());
  pki::Der value{0x30, static_cast<std::uint8_t>(entries.size())};
  value.insert(value.end(), entries.begin(), entries.end());
  return {"2.5.29.17", value, false};
}

pki::CertificateSpec leaf_spec(const ServerNames& names, Validity validity, std::uint64_t serial) {
  std::int64_t now = std::time(nullptr);
  std::string common_name = names.dns.empty() ? "test server" : names.dns.front();
  auto spec =
      pki::CertificateSpec::leaf({{"CN", common_name}}, now + validity.from_days * kDay, now + validity.to_days * kDay);
  spec.serial = serial;
  spec.extended_key_usage = "serverAuth";
  spec.extra_extensions.push_back(subject_alt_names(names));
  return spec;
}

std::uint64_t next_serial() {
  // Serials start at 101 and rise by one per certificate, so successive leaves made in one process
  // get distinct serials.
  static std::uint64_t serial = 100;
  return ++serial;
}

}  // namespace

ServerNames loopback_names() { return {{"localhost"}, {{127, 0, 0, 1}}}; }

PinnedServerKey pin_of(const pki::EcKey& key) {
  pki::Der spki = key.public_key_der();
  PinnedServerKey pin;
  SHA256(spki.data(), spki.size(), pin.spki_sha256.data());
  return pin;
}

TlsIdentity self_signed_identity(const pki::EcKey& key, const ServerNames& names, Validity validity) {
  auto certificate = pki::Certificate::self_signed(leaf_spec(names, validity, next_serial()), key);
  return {certificate.pem(), key.private_key_pem()};
}

TestCa::TestCa()
    : key_(pki::EcKey::generate(pki::Curve::P256)),
      certificate_(
          pki::Certificate::self_signed(pki::CertificateSpec::ca({{"CN", "talvo test root"}}, std::time(nullptr) - kDay,
                                                                 std::time(nullptr) + 30 * kDay),
                                        key_)) {}

TlsIdentity TestCa::issue(const pki::EcKey& key, const ServerNames& names, Validity validity) const {
  auto certificate = pki::Certificate::issue(leaf_spec(names, validity, next_serial()), key, certificate_, key_);
  return {certificate.pem(), key.private_key_pem()};
}

TrustAnchors TestCa::trust() const { return {certificate_.pem()}; }

}  // namespace talvo::http::testing
