// The acceptance checks under another trust anchor than the built-in one, for evidence that a test
// PKI made. Only tests include this header: the daemon always verifies against the roots built
// into the program, and no setting, variable or file can change them.
#pragma once

#include "config/config.h"
#include "tee/attestation.h"
#include "tee/tdx_quote.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace talvo::clientd::test_anchors {

// verify_tdx_quote with `root_der` (DER) as the trust anchor.
Result<VerifiedTdQuote> verify_tdx_quote_with_root(std::span<const std::uint8_t> quote,
                                                   const dcap::Collateral& collateral,
                                                   std::span<const std::uint8_t> root_der, std::uint64_t now);

// verify_nitro_attestation with `root_der` (DER) as the trust anchor.
Result<NitroAttestation> verify_nitro_attestation_with_root(const Json& answer, std::span<const std::uint8_t> nonce,
                                                            const Config& config,
                                                            std::chrono::system_clock::time_point now,
                                                            std::span<const std::uint8_t> root_der);

}  // namespace talvo::clientd::test_anchors
