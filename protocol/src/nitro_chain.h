// The certificate side of the Nitro document check, on OpenSSL: parsing the DER certificates,
// verifying the end-entity certificate's chain at the document's own time, and the ES384
// signature over the signed bytes.
#pragma once

#include <talvo/expected.h>
#include <talvo/handle.h>
#include <talvo/protocol/types.h>

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talvo::protocol::nitro_detail {

using X509Ptr = talvo::Handle<X509, X509_free>;

// A DER certificate; fails with OpenSSL's reason text.
talvo::expected<X509Ptr, std::string> parse_certificate(std::span<const std::uint8_t> der);

// Verifies `leaf` up to the one anchor `root` through `intermediates` (DER, in the order received)
// with every certificate's validity tested at `unix_seconds` only. Refuses a path with more than
// kMaxNitroIntermediates intermediates, a signature in the path other than ECDSA P-384 with
// SHA-384, and an extended-key-usage extension that is empty. Checks no revocation, no name and no
// key purpose. Fails with the verifier's error text.
talvo::expected<void, std::string> verify_chain(X509* root, X509* leaf, std::span<const Bytes> intermediates,
                                                std::uint64_t unix_seconds);

// True when `der_signature` is a valid ECDSA signature with SHA-384 over `message` by the P-384
// public key of `cert`; false for every other key and every failure.
bool verify_es384(X509* cert, std::span<const std::uint8_t> message, std::span<const std::uint8_t> der_signature);

}  // namespace talvo::protocol::nitro_detail
