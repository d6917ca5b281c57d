// Acceptance of an Intel TDX attestation answer whose quote verified: the TD report bound to this
// daemon's nonce, the advertised TLS key and its deployment, the event log replayed to RTMR3, the
// configured app and OS image pins, and the TLS endpoint.
#pragma once

#include "config/config.h"
#include "tee/attestation.h"
#include "tee/tdx_quote.h"

#include <talvo/error.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace talvo::clientd {

// Checks, in this order, stopping at the first failure:
// 1. the TD's DEBUG bit clear ("the TDX VM runs in debug mode, where its host can read its
//    memory");
// 2. the answer's "validator" ("the attestation has no validator", "validator address: ...");
// 3. "tls_spki_sha256", trimmed, exactly 64 hex digits without prefix ("the attestation has no
//    tls_spki_sha256", "tls_spki_sha256 must be 32 bytes of hex"): the pin;
// 4. the report data equal to tdx_report_data(nonce, pin, deployment, validator) ("the quote does
//    not bind this daemon's nonce, the advertised TLS key and its deployment (chain {}, vault
//    {})");
// 5. "event_log" a string that parses as the event log ("the attestation has no event_log",
//    "malformed TDX evidence: event log");
// 6. the log replayed over RTMR3 equal to the report's ("the event log does not replay to the
//    quote's RTMR3"), and its compose hash (the event log's messages);
// 7. the pins: with require_tee set both lists must pin something ("require_tee is set, but
//    tee_compose_hash and tee_os_image pin no Intel TDX app to accept"); a non-empty
//    tee_compose_hash must hold the compose hash ("the gateway runs an app this daemon does not
//    accept (compose hash {})"), a non-empty tee_os_image the OS image hash of MRTD and RTMR0 to
//    RTMR2 ("the gateway runs on an OS image this daemon does not accept ({})");
// 8. the answer's "tls_url" through check_tls_url with gateway_url (their messages).
// Pure; safe on any thread.
Result<TdxAttestation> accept_tdx_attestation(const Json& answer, const VerifiedTdQuote& quote,
                                              std::span<const std::uint8_t> nonce, const Config& config);

// The quote bytes of the answer's "quote" text: white space trimmed at both ends, then pairs of hex
// digits of either case. Nothing when the text is absent, has an odd number of characters or holds
// another character. An empty text gives no bytes (which the quote decoder then refuses).
std::optional<std::vector<std::uint8_t>> decode_quote_hex(std::optional<std::string_view> quote);

}  // namespace talvo::clientd
