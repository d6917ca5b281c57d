/*
 * Forwards each test entry point to its anchored counterpart, with the root, nonce and clocks the
 * test supplies, adding no checks of its own. Tests therefore exercise the same acceptance and
 * check code that the daemon runs with its built-in roots.
 */
#include "tee/test_anchors.h"

namespace talvo::clientd::test_anchors {

Result<VerifiedTdQuote> verify_tdx_quote_with_root(std::span<const std::uint8_t> quote,
                                                   const dcap::Collateral& collateral,
                                                   std::span<const std::uint8_t> root_der, std::uint64_t now) {
  return anchored::verify_tdx_quote(quote, collateral, root_der, now);
}

Result<NitroAttestation> verify_nitro_attestation_with_root(const Json& answer, std::span<const std::uint8_t> nonce,
                                                            const Config& config,
                                                            std::chrono::system_clock::time_point now,
                                                            std::span<const std::uint8_t> root_der) {
  return anchored::verify_nitro_attestation(answer, nonce, config, now, root_der);
}

boost::asio::awaitable<AttestationOutcome> run_attestation_check_with(Gateway& gateway, const Config& config,
                                                                      AttestationSummaryCell& summary,
                                                                      CheckSeams seams) {
  // A coroutine that awaits the anchored check and hands back its outcome once that check
  // completes.
  co_return co_await anchored::run_attestation_check(gateway, config, summary, seams);
}

boost::asio::awaitable<void> reattest_task_with(Gateway& gateway, const Config& config, AttestationSummaryCell& summary,
                                                ShutdownReceiver shutdown, std::chrono::steady_clock::duration interval,
                                                CheckSeams seams) {
  // Not a coroutine: it returns the anchored task's awaitable directly, moving the shutdown
  // receiver and seams into that call.
  return anchored::reattest_task(gateway, config, summary, std::move(shutdown), interval, std::move(seams));
}

}  // namespace talvo::clientd::test_anchors
