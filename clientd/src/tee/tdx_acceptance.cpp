/*
 * Accepts a TDX answer whose quote has already verified, by checking the answer's fields against
 * the TD report the quote vouches for. The validator and the pin from tls_spki_sha256 feed the
 * expected report data, so the report binds the nonce, key and deployment together. The event log
 * is used only after it replays to the report's RTMR3, and only then is its compose hash compared
 * with the pins. The OS image hash comes from MRTD and RTMR0 to RTMR2 of the same report. The
 * result holds hex strings for display and the raw 32-byte pin.
 */
#include "tee/tdx_acceptance.h"

#include "tee/answer_fields.h"
#include "tee/tls_url.h"

#include <talvo/dcap/hex.h>
#include <talvo/protocol/event_log.h>
#include <talvo/protocol/types.h>

#include <fmt/format.h>

#include <algorithm>

namespace talvo::clientd {
namespace {

using protocol::EventLogError;

Error event_log_error(const EventLogError& error) { return Error(error.display()); }

// Views the string's bytes without copying; the span is valid only while `text` lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<protocol::Hash32> advertised_pin(const Json& answer) {
  auto text = answer_string(answer, "tls_spki_sha256");
  if (!text) return talvo::unexpected(text.error());
  auto bytes = dcap::decode_hex(protocol::trim_unicode_whitespace(**text));
  // A non-hex text and a wrong length give the same message. For example, 62 hex digits decode to
  // 31 bytes and fail here.
  if (!bytes || bytes->size() != 32) return fail("tls_spki_sha256 must be 32 bytes of hex");
  protocol::Hash32 pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

// The compose hash that the event log carries, after the log has replayed to the quote's RTMR3.
Result<protocol::Hash32> replayed_compose_hash(const Json& answer, const dcap::TdReport& report) {
  auto text = answer_string(answer, "event_log");
  if (!text) return talvo::unexpected(text.error());
  auto events = protocol::parse_event_log(bytes_of(**text));
  // The parser's own error is dropped for this fixed malformed message.
  if (!events) return talvo::unexpected(event_log_error(EventLogError::malformed("event log")));
  auto rtmr3 = protocol::replay_rtmr(*events, 3);
  if (!rtmr3) return talvo::unexpected(event_log_error(rtmr3.error()));
  // A log that parses but replays to another RTMR3 is refused before any of its events, the
  // compose hash among them, is used.
  if (*rtmr3 != report.rtmr[3]) return talvo::unexpected(event_log_error(EventLogError::replay_mismatch(3)));
  auto compose_hash = protocol::find_compose_hash(*events);
  if (!compose_hash) return talvo::unexpected(event_log_error(compose_hash.error()));
  return *compose_hash;
}

template <class Hash>
bool pinned(const std::vector<Hash>& pins, const Hash& value) {
  // An empty pin list accepts any value. Only check_app_pins's require_tee check forbids empty
  // lists.
  return pins.empty() || std::find(pins.begin(), pins.end(), value) != pins.end();
}

Result<void> check_app_pins(const Config& config, const protocol::Hash32& compose_hash,
                            const protocol::Hash32& os_image) {
  // Either list being empty fails under require_tee, even if the other list would match.
  if (config.require_tee && (config.tee_compose_hash.empty() || config.tee_os_image.empty()))
    return fail("require_tee is set, but tee_compose_hash and tee_os_image pin no Intel TDX app to accept");
  if (!pinned(config.tee_compose_hash, compose_hash)) {
    return fail(fmt::format("the gateway runs an app this daemon does not accept (compose hash {})",
                            protocol::hex_lower(compose_hash)));
  }
  if (!pinned(config.tee_os_image, os_image)) {
    return fail(
        fmt::format("the gateway runs on an OS image this daemon does not accept ({})", protocol::hex_lower(os_image)));
  }
  return {};
}

}  // namespace

Result<TdxAttestation> accept_tdx_attestation(const Json& answer, const VerifiedTdQuote& quote,
                                              std::span<const std::uint8_t> nonce, const Config& config) {
  const dcap::TdReport& report = quote.report;
  if (report.debug()) return fail("the TDX VM runs in debug mode, where its host can read its memory");
  auto validator = answer_validator(answer);
  if (!validator) return talvo::unexpected(validator.error());
  auto pin = advertised_pin(answer);
  if (!pin) return talvo::unexpected(pin.error());
  // Recomputes the whole report data this daemon expects and compares it with the report's. An
  // answer advertising another key, validator or nonce cannot match a genuine quote.
  if (protocol::tdx_report_data(nonce, *pin, config.deployment, *validator) != report.report_data) {
    return fail(fmt::format(
        "the quote does not bind this daemon's nonce, the advertised TLS key and its deployment (chain {}, vault {})",
        config.deployment.chain_id, protocol::format_address(config.deployment.vault)));
  }
  auto compose_hash = replayed_compose_hash(answer, report);
  if (!compose_hash) return talvo::unexpected(compose_hash.error());
  // Derived from the verified report itself, not read from the answer.
  const protocol::Hash32 os_image =
      protocol::os_image_hash(report.mr_td, report.rtmr[0], report.rtmr[1], report.rtmr[2]);
  if (auto pins = check_app_pins(config, *compose_hash, os_image); !pins) return talvo::unexpected(pins.error());

  auto tls_url = attestation_tls_url(answer);
  if (!tls_url) return talvo::unexpected(tls_url.error());
  auto endpoint = check_tls_url(*tls_url, config.gateway_url);
  if (!endpoint) return talvo::unexpected(endpoint.error());

  return TdxAttestation{
      .tls_url = std::move(*endpoint),
      .pin = *pin,
      .compose_hash = protocol::hex_lower(*compose_hash),
      .os_image = protocol::hex_lower(os_image),
      .tcb_status = std::string(dcap::tcb_status_name(quote.tcb_status)),
      .advisory_ids = quote.advisory_ids,
      .validator = *validator,
  };
}

std::optional<std::vector<std::uint8_t>> decode_quote_hex(std::optional<std::string_view> quote) {
  if (!quote) return std::nullopt;
  auto bytes = dcap::decode_hex(protocol::trim_unicode_whitespace(*quote));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace talvo::clientd
