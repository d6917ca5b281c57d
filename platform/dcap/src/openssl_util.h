// OpenSSL handles and the few certificate, CRL and ECDSA operations the verifier needs.
#pragma once

#include <talvo/error.h>
#include <talvo/handle.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::dcap {

using X509Ptr = talvo::Handle<X509, X509_free>;
using X509CrlPtr = talvo::Handle<X509_CRL, X509_CRL_free>;
using EvpPkeyPtr = talvo::Handle<EVP_PKEY, EVP_PKEY_free>;
using CertChain = std::vector<X509Ptr>;

// The certificates of a PEM text in order; fails when there is none or a block does not parse.
Result<CertChain> parse_pem_chain(std::string_view pem);

// Certificates parsed once per verification: the same DER met again (the root at the end of
// every chain, the PCK CA in two of them) is shared instead of parsed anew, which is most of
// what reading the collateral costs.
class CertificatePool {
 public:
  // Makes `cert`, whose encoding is `der`, the pool's entry for that DER.
  void add(std::span<const std::uint8_t> der, X509* cert);
  // As parse_pem_chain, each certificate taken from the pool when it is there.
  Result<CertChain> parse_pem_chain(std::string_view pem);

 private:
  std::map<std::string, X509Ptr, std::less<>> by_der_;
};
Result<X509Ptr> parse_der_certificate(std::span<const std::uint8_t> der);
Result<X509CrlPtr> parse_der_crl(std::span<const std::uint8_t> der);

// The P-256 public key with the affine coordinates X ‖ Y (64 bytes).
Result<EvpPkeyPtr> p256_key_from_xy(std::span<const std::uint8_t> xy);

// ECDSA with SHA-256 over `message`; `signature` is the raw r ‖ s form (64 bytes). False for any
// failure, including a key that is not on P-256.
bool verify_p256_signature(EVP_PKEY* key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature);

// Verifies `chain` (leaf first; further certificates are only candidates for intermediates) up
// to `root`, the only trust anchor, at UNIX time `now`, requiring a valid CRL from `crls` for
// every certificate below the root. Gives the chain that was built, leaf first, ending in
// `root` (pointers borrowed from `chain` and `root`). Fails with OpenSSL's reason.
Result<std::vector<X509*>> verify_chain(const CertChain& chain, X509* root, std::span<X509_CRL* const> crls,
                                        std::int64_t now);

// The CN of a certificate's subject, or empty text.
std::string subject_common_name(X509* cert);
std::string issuer_common_name(X509* cert);

// UNIX seconds of an ASN.1 time, or nothing when it cannot be read.
Result<std::int64_t> asn1_time_unix(const ASN1_TIME* time);

}  // namespace talvo::dcap
