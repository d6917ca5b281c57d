// The acceptance checks and the attestation check under other trust anchors than the built-in
// ones, for evidence that a test PKI made, with the nonce and the clocks chosen by the test. Only
// tests include this header: the daemon always verifies against the roots built into the program,
// and no setting, variable or file can change them.
#pragma once

#include "config/config.h"
#include "tee/anchored.h"
#include "tee/attestation.h"
#include "tee/attestation_check.h"
#include "tee/tdx_quote.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace talvo::clientd::test_anchors {

// The roots (DER), the nonce and the clocks of one attestation check.
using CheckSeams = anchored::CheckSeams;

// The daemon's own: the built-in roots, random nonces, the system's clocks. Tests change fields.
inline CheckSeams daemon_seams() { return anchored::daemon_seams(); }

// verify_tdx_quote with `root_der` (DER) as the trust anchor.
Result<VerifiedTdQuote> verify_tdx_quote_with_root(std::span<const std::uint8_t> quote,
                                                   const dcap::Collateral& collateral,
                                                   std::span<const std::uint8_t> root_der, std::uint64_t now);

// verify_nitro_attestation with `root_der` (DER) as the trust anchor.
Result<NitroAttestation> verify_nitro_attestation_with_root(const Json& answer, std::span<const std::uint8_t> nonce,
                                                            const Config& config,
                                                            std::chrono::system_clock::time_point now,
                                                            std::span<const std::uint8_t> root_der);

// run_attestation_check and reattest_task with `seams`.
boost::asio::awaitable<AttestationOutcome> run_attestation_check_with(Gateway& gateway, const Config& config,
                                                                      AttestationSummaryCell& summary,
                                                                      CheckSeams seams);
boost::asio::awaitable<void> reattest_task_with(Gateway& gateway, const Config& config, AttestationSummaryCell& summary,
                                                ShutdownReceiver shutdown, std::chrono::steady_clock::duration interval,
                                                CheckSeams seams);

}  // namespace talvo::clientd::test_anchors
