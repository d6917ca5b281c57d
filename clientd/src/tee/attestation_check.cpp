/*
 * Runs one attestation check of the gateway, and the task that repeats it. attest_gateway draws a
 * nonce, fetches the answer and judges it by its provider: Nitro, TDX through the collateral
 * steps, or Other. apply_attestation then sets the endpoint and tee_seen. run_attestation_check
 * also updates the summary, and the public functions at the end only supply daemon_seams.
 */
#include "tee/attestation_check.h"

#include "base/logging.h"
#include "base/wait_steps.h"
#include "gateway/gateway.h"
#include "tee/anchored.h"
#include "tee/attestation_answer.h"
#include "tee/answer_fields.h"
#include "tee/summary.h"
#include "tee/tdx_acceptance.h"

#include <talvo/dcap/intel_root.h>
#include <talvo/http/client_error.h>
#include <talvo/protocol/nitro.h>
#include <talvo/protocol/types.h>

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace talvo::clientd {
namespace {

namespace asio = boost::asio;

talvo::unexpected<AttestationError> invalid(Error cause) {
  return talvo::unexpected(AttestationError::invalid(std::move(cause)));
}

// The gateway's answer, or nothing when it attests no TEE (501, its body not read).
asio::awaitable<Result<std::optional<Json>>> fetch_attestation(http::Client client, std::string url) {
  http::ClientRequest request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  // A request that never got a status ends here; attest_gateway files every error from this
  // function as Fetch.
  if (!response) co_return talvo::unexpected(response.error().error());
  // Checked before status_error, whose 400 to 599 range would otherwise make 501 a failure; the
  // empty optional becomes Unattested later.
  if (response->status == 501) co_return std::optional<Json>();
  if (auto status = http::status_error(response->status, response->url)) co_return talvo::unexpected(status->error());
  auto body = co_await response->body.read_all(kMaxAttestationAnswerBytes);
  if (!body) co_return talvo::unexpected(body.error().error());
  auto answer = parse_attestation_answer(*body);
  if (!answer) {
    co_return talvo::unexpected(answer.error().context(
        fmt::format("error decoding response body for url ({})", http::url_for_display(response->url))));
  }
  co_return std::optional<Json>(std::move(*answer));
}

// Yields text only for an object whose provider member is a string. Otherwise nullopt, which
// equals no name in judge_answer, so such an answer is Other.
std::optional<std::string_view> provider_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("provider");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

asio::awaitable<AttestationOutcome> judge_tdx(Gateway& gateway, const Config& config, const Json& answer,
                                              const std::vector<std::uint8_t>& nonce,
                                              const anchored::CheckSeams& seams) {
  auto text = answer_string(answer, "quote");
  // answer_string's own error is dropped here: a missing quote goes on as nullopt, and any decode
  // failure is reported as the one message below.
  auto quote = decode_quote_hex(text ? std::optional<std::string_view>(**text) : std::nullopt);
  if (!quote) co_return invalid(Error("the attestation has no quote"));
  // One reading of the clock, so that the cached and the fresh collateral judge the same instant.
  const auto now = seams.wall_clock();
  auto verified = co_await anchored::verify_quote_with_collateral(gateway.pccs, std::move(*quote), now, seams);
  // The collateral steps already chose Fetch or Invalid, so their error passes through unchanged.
  if (!verified) co_return talvo::unexpected(std::move(verified.error()));
  auto accepted = accept_tdx_attestation(answer, *verified, nonce, config);
  if (!accepted) co_return invalid(accepted.error());
  co_return Attestation::tdx(std::move(*accepted));
}

// What the answer attests: nothing for a 501 (no answer), Other for an unknown provider.
asio::awaitable<AttestationOutcome> judge_answer(Gateway& gateway, const Config& config, std::optional<Json> fetched,
                                                 const std::vector<std::uint8_t>& nonce,
                                                 const anchored::CheckSeams& seams) {
  if (!fetched) co_return Attestation::unattested();
  Json& answer = *fetched;
  const auto provider = provider_of(answer);
  if (provider == "aws-nitro") {
    // The wall clock is read through the seams, once per Nitro check, so a seam can fix the judged
    // time.
    auto accepted = anchored::verify_nitro_attestation(answer, nonce, config, seams.wall_clock(), seams.nitro_root);
    if (!accepted) co_return invalid(accepted.error());
    co_return Attestation::nitro(std::move(*accepted));
  }
  if (provider == "dstack-tdx") co_return co_await judge_tdx(gateway, config, answer, nonce, seams);
  // Any other provider, or none, keeps the whole answer; `fetched` is owned here, so it is moved,
  // not copied.
  co_return Attestation::other(std::move(answer));
}

// Points the gateway link at what the check found: the attested endpoint with a new pinned
// client, or the configured gateway with the plain client while no TEE has been seen.
Result<void> apply_attestation(Gateway& gateway, const Attestation& found) {
  const protocol::Hash32* pin = nullptr;
  const std::string* tls_url = nullptr;
  if (const auto* nitro = found.nitro()) {
    pin = &nitro->pin;
    tls_url = &nitro->tls_url;
  } else if (const auto* tdx = found.tdx()) {
    pin = &tdx->pin;
    tls_url = &tdx->tls_url;
  } else {
    // Unattested and Other take this branch; once tee_seen is set, the endpoint is left alone and
    // the check fails.
    if (gateway.tee_seen.load()) return fail("the gateway no longer attests a TEE; refusing to fall back");
    set_endpoint(gateway, Endpoint{gateway.gateway_url, gateway.plain_client});
    return {};
  }
  // Built before tee_seen or the endpoint is touched, so a build failure leaves both unchanged.
  auto client = build_pinned_client(gateway.executor, *pin, gateway.proxy);
  if (!client) return talvo::unexpected(client.error());
  // Set to true and never cleared in this code, so the refusal above holds for the rest of the
  // run.
  gateway.tee_seen.exchange(true);
  set_endpoint(gateway, Endpoint{*tls_url, std::move(*client)});
  return {};
}

}  // namespace

anchored::CheckSeams anchored::daemon_seams() {
  return CheckSeams{
      .nitro_root = protocol::kNitroRootCertificate,
      .intel_root = dcap::intel_sgx_root_ca_der(),
      .nonce =
          [] {
            // random_nonce yields a Hash32 copied into a byte vector; 32 bytes become 64
            // lower-case hex digits in the URL.
            const protocol::Hash32 nonce = protocol::random_nonce();
            return std::vector<std::uint8_t>(nonce.begin(), nonce.end());
          },
      .wall_clock = [] { return std::chrono::system_clock::now(); },
      .monotonic_clock = [] { return std::chrono::steady_clock::now(); },
  };
}

asio::awaitable<AttestationOutcome> anchored::attest_gateway(Gateway& gateway, const Config& config,
                                                             const CheckSeams& seams) {
  // One nonce per check: the same bytes go into the request URL and into judge_answer.
  const std::vector<std::uint8_t> nonce = seams.nonce();
  // Always config.gateway_url over the plain client, never the currently attested endpoint,
  // whatever earlier checks switched to.
  auto fetched = co_await fetch_attestation(gateway.plain_client,
                                            config.gateway_url + "/v1/attestation?nonce=" + protocol::hex_lower(nonce));
  if (!fetched) co_return talvo::unexpected(AttestationError::fetch(std::move(fetched.error())));
  auto found = co_await judge_answer(gateway, config, std::move(*fetched), nonce, seams);
  // A failed judgement returns before apply_attestation, so the endpoint and tee_seen keep their
  // previous values.
  if (!found) co_return found;
  auto applied = apply_attestation(gateway, *found);
  if (!applied) co_return invalid(applied.error());
  co_return found;
}

asio::awaitable<AttestationOutcome> anchored::run_attestation_check(Gateway& gateway, const Config& config,
                                                                    AttestationSummaryCell& summary,
                                                                    const CheckSeams& seams) {
  auto outcome = co_await attest_gateway(gateway, config, seams);
  if (outcome) summary.set(attestation_summary(*outcome));
  co_return outcome;
}

asio::awaitable<void> anchored::reattest_task(Gateway& gateway, const Config& config, AttestationSummaryCell& summary,
                                              ShutdownReceiver shutdown, std::chrono::steady_clock::duration interval,
                                              CheckSeams seams) {
  for (;;) {
    // The pause comes first, so the first re-attestation runs one interval after the task starts,
    // and each later one an interval after the previous check ended.
    if (co_await select_shutdown_or_sleep(shutdown, interval) == SleepWait::Shutdown) co_return;
    auto outcome = co_await run_attestation_check(gateway, config, summary, seams);
    if (!outcome) {
      logging::log(logging::Level::warn, "talvo_clientd::server", "re-attesting the gateway failed",
                   {logging::text("error", fmt_attestation_error(outcome.error()))});
    }
  }
}

asio::awaitable<AttestationOutcome> attest_gateway(Gateway& gateway, const Config& config) {
  const auto seams = anchored::daemon_seams();
  co_return co_await anchored::attest_gateway(gateway, config, seams);
}

asio::awaitable<AttestationOutcome> run_attestation_check(Gateway& gateway, const Config& config,
                                                          AttestationSummaryCell& summary) {
  const auto seams = anchored::daemon_seams();
  co_return co_await anchored::run_attestation_check(gateway, config, summary, seams);
}

asio::awaitable<void> reattest_task(Gateway& gateway, const Config& config, AttestationSummaryCell& summary,
                                    ShutdownReceiver shutdown, std::chrono::steady_clock::duration interval) {
  // Not a coroutine: the seams are passed by value into the anchored task's own frame, so
  // returning its awaitable directly leaves no dangling reference.
  return anchored::reattest_task(gateway, config, summary, std::move(shutdown), interval, anchored::daemon_seams());
}

}  // namespace talvo::clientd
