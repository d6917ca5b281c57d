// Acceptance of an AWS Nitro Enclaves attestation answer: the document checked against the AWS
// Nitro root built into the program, the configured enclave images and the nonce, then bound to
// this daemon's deployment, the gateway's validator, its TLS key and its TLS endpoint.
#pragma once

#include "config/config.h"
#include "tee/attestation.h"

#include <talvo/error.h>

#include <chrono>
#include <cstdint>
#include <span>

namespace talvo::clientd {

// Checks, in this order, stopping at the first failure:
// 1. with require_tee set, tee_pcr0 must pin at least one image ("require_tee is set, but
//    tee_pcr0 pins no AWS Nitro enclave image to accept");
// 2. the answer's "document" string ("the attestation has no document"), trimmed, must be Base64
//    ("malformed attestation document: document is not base64");
// 3. the document check against the built-in AWS Nitro root, tee_pcr0 (empty: any image), `nonce`
//    and `now` with a maximum age of 300 s (the Nitro document check's messages);
// 4. the answer's "validator" ("the attestation has no validator", "validator address: ...");
// 5. the document's user_data (absent: empty) must be gateway_binding(deployment, validator)
//    ("the enclave attests {}, but this daemon is configured for {}", the user_data read as
//    UTF-8 with its control characters escaped, then the binding);
// 6. the document must carry a public_key ("the enclave attests no TLS key");
// 7. the answer's "tls_url" through check_tls_url with gateway_url (their messages).
// Gives the endpoint, the pin (SHA-256 of the public_key as it stands), PCR0 in hex, the module ID
// and the validator. Pure; safe on any thread.
Result<NitroAttestation> verify_nitro_attestation(const Json& answer, std::span<const std::uint8_t> nonce,
                                                  const Config& config, std::chrono::system_clock::time_point now);

}  // namespace talvo::clientd
