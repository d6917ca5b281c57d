// The TDX event log and report data: what the gateway link checks of TDX evidence once the quote
// itself has been verified. Every function here is pure.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/json_records.h>
#include <talvo/protocol/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::protocol {

// The event type of runtime events (0x08000001), whose digest is computed from name and payload.
inline constexpr std::uint32_t kRuntimeEventType = 134217729;

// One entry of the event log.
struct Event {
  std::uint32_t imr = 0;                 // the measurement register it extends (3 for RTMR3)
  std::uint32_t event_type = 0;          // kRuntimeEventType marks a runtime event
  std::string digest;                    // hex, possibly empty
  std::string event;                     // the event's name, such as "compose-hash"
  std::string event_payload;             // hex, possibly empty
  std::optional<std::uint32_t> version;  // digest scheme of a runtime event; none means 1

  friend bool operator==(const Event&, const Event&) = default;
};

class EventLogError {
 public:
  enum class Kind {
    Malformed,       // "malformed TDX evidence: {reason}"
    ReplayMismatch,  // "the event log does not replay to the quote's RTMR{index}"
    NoComposeHash,   // "the event log has no compose-hash event"
    DigestMismatch,  // "an event's payload does not match its digest"
  };

  // `reason` is one of the fixed texts: "payload hex", "compose hash length", "compose-hash
  // event type", "an event without a digest", "event log version", "digest hex", "digest
  // length" (and the caller's "event log").
  static EventLogError malformed(std::string_view reason) { return {Kind::Malformed, std::string(reason), 0}; }
  static EventLogError replay_mismatch(std::uint32_t index) { return {Kind::ReplayMismatch, {}, index}; }
  static EventLogError no_compose_hash() { return {Kind::NoComposeHash, {}, 0}; }
  static EventLogError digest_mismatch() { return {Kind::DigestMismatch, {}, 0}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& reason() const noexcept { return reason_; }  // Malformed only
  std::uint32_t index() const noexcept { return index_; }         // ReplayMismatch only

  // The message (above).
  std::string display() const;
  // The variant name, with the quoted reason or the index in parentheses:
  // Malformed("digest length"), ReplayMismatch(3), NoComposeHash, DigestMismatch.
  std::string debug() const;

  friend bool operator==(const EventLogError&, const EventLogError&) = default;

 private:
  EventLogError(Kind kind, std::string reason, std::uint32_t index)
      : kind_(kind), reason_(std::move(reason)), index_(index) {}
  Kind kind_;
  std::string reason_;
  std::uint32_t index_;
};

// Reads one event object (the record rules of json_records.h).
ReadStatus read_value(Reader& value, Event& out);

// Reads the event log text: a JSON array of event objects, in log order. `imr`, `event_type`
// and `event` are required; `digest` and `event_payload` default to empty; `version` may be
// absent or null. Unknown keys are ignored, a key twice is refused; the reader's error otherwise.
talvo::expected<std::vector<Event>, RecordError> parse_event_log(std::span<const std::uint8_t> text);

// The 48-byte digest of one event. A runtime event's digest is computed from its name and
// payload (`version` 1 when absent) and, when `digest` is given, must equal it (DigestMismatch);
// any other event must carry its digest ("an event without a digest"). Errors: Malformed with
// "payload hex", "event log version", "digest hex", "digest length"; DigestMismatch.
talvo::expected<Hash48, EventLogError> event_digest(const Event& event);

// SHA-384 of a runtime event. Version 1 hashes 01 00 00 08, ":", the name, ":", the payload;
// version 2 hashes {"name":<name as JSON string>,"payload":"<lower hex>","type":134217729}.
// Any other version is Malformed("event log version").
talvo::expected<Hash48, EventLogError> runtime_event_digest(std::uint32_t version, std::string_view name,
                                                            std::span<const std::uint8_t> payload);

// A digest text as 48 bytes: hex text (trimmed, optional "0x"), at most 48 bytes, zero-padded.
// Malformed("digest hex") or Malformed("digest length").
talvo::expected<Hash48, EventLogError> parse_event_digest(std::string_view text);

// Replays register `index` from 48 zero bytes over the events of that register, in order:
// value = SHA-384(value || event_digest). Events of other registers are not examined.
talvo::expected<Hash48, EventLogError> replay_rtmr(std::span<const Event> events, std::uint32_t index);

// The 32-byte payload of the first "compose-hash" event on register 3, after checking its type
// and digest. NoComposeHash; Malformed("compose-hash event type", "payload hex", "compose hash
// length"); event_digest's errors.
talvo::expected<Hash32, EventLogError> find_compose_hash(std::span<const Event> events);

// SHA-256 over MRTD, RTMR0, RTMR1 and RTMR2.
Hash32 os_image_hash(const Hash48& mrtd, const Hash48& rtmr0, const Hash48& rtmr1, const Hash48& rtmr2);

// The report data the quote must carry: SHA-512 over "talvo-gateway-tdx/1\n", the nonce's length
// as one byte (255 for longer nonces), the nonce, the TLS key hash and gateway_binding's text.
std::array<std::uint8_t, 64> tdx_report_data(std::span<const std::uint8_t> nonce, const Hash32& tls_key_hash,
                                             const Deployment& deployment, const Address& validator);

}  // namespace talvo::protocol
