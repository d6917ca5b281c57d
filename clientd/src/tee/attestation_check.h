// The attestation check: one fresh attestation of the gateway, judged and applied to the gateway
// link, and the task that repeats it while the daemon serves.
//
// One check asks the gateway (always at gateway_url, over the plain client) for an attestation
// bound to a new random nonce, accepts it as AWS Nitro or Intel TDX evidence under the roots built
// into the program, and on success points the gateway's endpoint at the attested TLS endpoint
// with a new client pinned to the attested key. Once a TEE has been seen, an answer that attests
// none is refused: the daemon never falls back to the unpinned gateway URL until it restarts.
#pragma once

#include "base/signals.h"
#include "config/config.h"
#include "tee/attestation.h"
#include "tee/summary_cell.h"

#include <talvo/expected.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace talvo::clientd {

struct Gateway;

using AttestationOutcome = talvo::expected<Attestation, AttestationError>;

// A gateway's attestation answer is a few kilobytes (a Nitro document, or a TDX quote with the
// event log); a longer one is refused unread past this limit as a failure to fetch.
inline constexpr std::size_t kMaxAttestationAnswerBytes = 4 * 1024 * 1024;
// Collateral that verified a quote is tried again for this long before it is fetched anew.
inline constexpr std::chrono::seconds kCollateralMaxAge{21'600};
// The pause between the end of one re-attestation and the start of the next.
inline constexpr std::chrono::seconds kReattestInterval{120};

// One check, in this order:
// 1. GET "{gateway_url}/v1/attestation?nonce={64 lower-case hex digits}" with the plain client; a
//    request that fails, a status from 400 to 599 other than 501, an answer longer than
//    kMaxAttestationAnswerBytes or one that is not JSON is Fetch. 501 is Unattested (its body
//    is not read).
// 2. "provider" "aws-nitro": verify_nitro_attestation at the system time. "dstack-tdx": the
//    "quote" (Invalid "the attestation has no quote" when it is not even-length hex), decoded
//    (Invalid "the quote is malformed"), verified with the cached collateral while that is
//    younger than kCollateralMaxAge and still verifies, else with collateral fetched from
//    tee_pccs_url (Fetch "fetching Intel's collateral from {}" when that fails, Invalid when the
//    quote does not verify with it), then accept_tdx_attestation. Any other answer is Other.
//    Every refusal of the acceptance rules is Invalid.
// 3. Nitro or Tdx: a new client pinned to the attested key (Invalid when it cannot be built),
//    tee_seen set, the endpoint switched to the attested tls_url with that client. Unattested
//    or Other: Invalid "the gateway no longer attests a TEE; refusing to fall back" once a TEE
//    was seen (nothing changes), else the endpoint is (gateway_url, the plain client).
// On failure only the collateral cache may have changed. Writes no log line. Runs never overlap:
// the caller starts one only after the previous one has ended. `gateway` and `config` must
// outlive the call.
boost::asio::awaitable<AttestationOutcome> attest_gateway(Gateway& gateway, const Config& config);

// attest_gateway, then, on success, the outcome's attestation_summary stored into `summary`
// (nothing for Unattested). A failure leaves `summary` as it was.
boost::asio::awaitable<AttestationOutcome> run_attestation_check(Gateway& gateway, const Config& config,
                                                                 AttestationSummaryCell& summary);

// Until `shutdown` changes: waits `interval` or the shutdown, whichever comes first (at random
// when both are ready); ends at the shutdown; after the pause runs run_attestation_check. A
// failure logs the warning "re-attesting the gateway failed" (target talvo_clientd::server) with
// the field `error`, the error's display text, and keeps the endpoint, tee_seen and the summary;
// success logs nothing. A shutdown during a check takes effect when the check has ended.
// `gateway`, `config` and `summary` must outlive the task.
boost::asio::awaitable<void> reattest_task(Gateway& gateway, const Config& config, AttestationSummaryCell& summary,
                                           ShutdownReceiver shutdown,
                                           std::chrono::steady_clock::duration interval = kReattestInterval);

}  // namespace talvo::clientd
