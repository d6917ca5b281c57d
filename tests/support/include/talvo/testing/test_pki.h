// A test PKI made at test time with OpenSSL: EC keys, certificates and CRLs with every field the
// tests need to choose (names, serials, validity windows, digests, constraints, key usage and any
// further extension given by OID and DER value). Nothing here is committed as a blob.
//
// These helpers are for tests only: an OpenSSL failure (which means a bad argument, for example
// an unknown extension name) throws std::runtime_error with OpenSSL's error text, so that
// GoogleTest reports it as a failure of the calling test.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvo::testing {

using Der = std::vector<std::uint8_t>;

enum class Curve { P256, P384, P521 };
enum class Digest { Sha256, Sha384, Sha512 };

// An EC key pair on a named curve.
class EcKey {
 public:
  // A fresh key pair from OpenSSL's generator.
  static EcKey generate(Curve curve);
  // A key pair read from a PEM private key (PKCS#8 or SEC1).
  static EcKey from_private_pem(const std::string& pem);

  EVP_PKEY* get() const noexcept { return key_.get(); }

  Der public_key_der() const;           // SubjectPublicKeyInfo, DER
  std::string public_key_pem() const;   // SubjectPublicKeyInfo, PEM
  std::string private_key_pem() const;  // PKCS#8, PEM, unencrypted
  // The uncompressed point 0x04 ‖ X ‖ Y.
  Der public_point() const;
  // The coordinates X ‖ Y without the 0x04 prefix (each the curve's field size).
  Der public_xy() const;

  // ECDSA over `message` with `digest`: the DER form (SEQUENCE of two INTEGERs).
  Der sign_der(std::span<const std::uint8_t> message, Digest digest) const;
  // The same signature as raw r ‖ s, each left-padded to the curve's order size.
  Der sign_raw(std::span<const std::uint8_t> message, Digest digest) const;
  // The curve's order size in bytes (32 for P-256, 48 for P-384, 66 for P-521).
  std::size_t order_size() const;

 private:
  explicit EcKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A distinguished name as an ordered list of (field, value), for example {{"CN", "Test Root"}}.
// Fields are OpenSSL short names or dotted OIDs; values are UTF-8.
using Name = std::vector<std::pair<std::string, std::string>>;

// An extension by dotted OID with the DER of its value (the content of extnValue).
struct RawExtension {
  std::string oid;
  Der value;
  bool critical = false;
};

struct BasicConstraints {
  bool ca = false;
  std::optional<int> path_length;
  bool critical = true;
};

// What a certificate holds. Times are Unix seconds (UTC).
struct CertificateSpec {
  Name subject;
  // The issuer name written into the certificate; by default the issuer's subject (or `subject`
  // for a self-signed certificate). Set it to write a name that does not match.
  std::optional<Name> issuer_name;
  std::uint64_t serial = 1;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  Digest digest = Digest::Sha384;
  std::optional<BasicConstraints> basic_constraints;
  // In OpenSSL's configuration syntax, for example "critical,keyCertSign,cRLSign".
  std::optional<std::string> key_usage;
  // In OpenSSL's configuration syntax, for example "serverAuth,clientAuth".
  std::optional<std::string> extended_key_usage;
  bool subject_key_identifier = true;
  // Written only when the issuer has a subject key identifier (or the certificate is self-signed).
  bool authority_key_identifier = true;
  // Further extensions in the order given, after the ones above.
  std::vector<RawExtension> extra_extensions;

  // A CA certificate (basic constraints CA:TRUE, key usage keyCertSign and cRLSign) valid for
  // [not_before, not_after].
  static CertificateSpec ca(Name subject, std::int64_t not_before, std::int64_t not_after);
  // An end-entity certificate (CA:FALSE, key usage digitalSignature) valid for the window.
  static CertificateSpec leaf(Name subject, std::int64_t not_before, std::int64_t not_after);
};

class Certificate {
 public:
  // A certificate for `subject_key`, signed by `issuer_key` and named after `issuer`.
  static Certificate issue(const CertificateSpec& spec, const EcKey& subject_key, const Certificate& issuer,
                           const EcKey& issuer_key);
  // A self-signed certificate of `key`.
  static Certificate self_signed(const CertificateSpec& spec, const EcKey& key);
  static Certificate from_der(std::span<const std::uint8_t> der);
  static Certificate from_pem(const std::string& pem);

  X509* get() const noexcept { return cert_.get(); }
  Der der() const;
  std::string pem() const;

 private:
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<X509> cert_;
};

struct RevokedEntry {
  std::uint64_t serial = 0;
  std::int64_t revocation_time = 0;
};

// What a CRL holds. Times are Unix seconds (UTC).
struct CrlSpec {
  std::int64_t this_update = 0;
  std::int64_t next_update = 0;
  std::vector<RevokedEntry> revoked;
  Digest digest = Digest::Sha256;
  std::optional<std::uint64_t> crl_number = 1;
  bool authority_key_identifier = true;
  std::vector<RawExtension> extra_extensions;
};

class Crl {
 public:
  // A version 2 CRL issued under `issuer`'s name and signed by `issuer_key`.
  static Crl issue(const CrlSpec& spec, const Certificate& issuer, const EcKey& issuer_key);

  X509_CRL* get() const noexcept { return crl_.get(); }
  Der der() const;
  std::string pem() const;

 private:
  explicit Crl(std::shared_ptr<X509_CRL> crl) : crl_(std::move(crl)) {}
  std::shared_ptr<X509_CRL> crl_;
};

// Several PEM blocks joined in order, as an issuer chain is sent.
std::string pem_chain(std::span<const Certificate> certificates);

}  // namespace talvo::testing
