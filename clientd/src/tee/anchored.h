// The attestation checks with their trust anchors, nonce and clocks as parameters. Only the tee
// module's own sources include this header: the daemon's entry points (nitro_acceptance.h,
// tdx_quote.h, attestation_check.h) pass the roots built into the program, and tests reach other
// roots through tee/test_anchors.h alone.
#pragma once

#include "base/signals.h"
#include "config/config.h"
#include "tee/attestation.h"
#include "tee/summary_cell.h"
#include "tee/tdx_quote.h"

#include <talvo/dcap/collateral.h>
#include <talvo/error.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace talvo::clientd {

struct Gateway;
struct PccsClient;

namespace anchored {

// What one attestation check takes from outside itself.
struct CheckSeams {
  std::span<const std::uint8_t> nitro_root;  // DER
  std::span<const std::uint8_t> intel_root;  // DER
  std::function<std::vector<std::uint8_t>()> nonce;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
};

// The built-in AWS Nitro and Intel SGX roots, 32 random bytes per check, the system's clocks.
CheckSeams daemon_seams();

Result<NitroAttestation> verify_nitro_attestation(const Json& answer, std::span<const std::uint8_t> nonce,
                                                  const Config& config, std::chrono::system_clock::time_point now,
                                                  std::span<const std::uint8_t> root_der);

Result<VerifiedTdQuote> verify_tdx_quote(std::span<const std::uint8_t> quote, const dcap::Collateral& collateral,
                                         std::span<const std::uint8_t> root_der, std::uint64_t now);

// The collateral steps of a TDX check: the quote decoded, verified with the cached collateral
// while that is younger than kCollateralMaxAge and still verifies, else with freshly retrieved
// collateral, which then replaces the cache.
boost::asio::awaitable<talvo::expected<VerifiedTdQuote, AttestationError>> verify_quote_with_collateral(
    PccsClient& pccs, std::vector<std::uint8_t> quote, std::chrono::system_clock::time_point now,
    const CheckSeams& seams);

boost::asio::awaitable<talvo::expected<Attestation, AttestationError>> attest_gateway(Gateway& gateway,
                                                                                      const Config& config,
                                                                                      const CheckSeams& seams);

boost::asio::awaitable<talvo::expected<Attestation, AttestationError>> run_attestation_check(
    Gateway& gateway, const Config& config, AttestationSummaryCell& summary, const CheckSeams& seams);

boost::asio::awaitable<void> reattest_task(Gateway& gateway, const Config& config, AttestationSummaryCell& summary,
                                           ShutdownReceiver shutdown, std::chrono::steady_clock::duration interval,
                                           CheckSeams seams);

}  // namespace anchored
}  // namespace talvo::clientd
