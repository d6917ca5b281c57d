// ECDSA P-384 with SHA-384 verification on nettle's secp384r1 code. OpenSSL 3.0 has only its
// generic curve arithmetic for P-384 (about 1.2 ms a signature here); nettle's is several times
// faster, and a Nitro document needs five such checks (four certificates and the document).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>

namespace talvo::protocol::nitro_detail {

// True when `der_signature` (an ECDSA-Sig-Value in strict DER, nothing after it) is a valid
// signature with SHA-384 over `message` by `key`, a P-384 public key; false for every other key,
// encoding or failure. Leaves OpenSSL's error queue empty.
bool es384_verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> der_signature);

// True when `key` is an EC key on P-384.
bool is_p384_key(EVP_PKEY* key);

}  // namespace talvo::protocol::nitro_detail
