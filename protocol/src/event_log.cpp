#include <talvo/protocol/event_log.h>

#include <talvo/protocol/nitro.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>

namespace talvo::protocol {

namespace {

constexpr std::string_view kComposeHashEvent = "compose-hash";
constexpr std::string_view kReportDataDomain = "talvo-gateway-tdx/1\n";
constexpr std::uint32_t kComposeHashRegister = 3;
constexpr std::size_t kNonceLengthCap = 255;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The event log's hex text: trimmed, one lower-case "0x" dropped, then pairs of hex digits.
std::optional<Bytes> decode_hex_text(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Hash48 sha384(std::span<const std::uint8_t> bytes) {
  Hash48 out{};
  SHA384(bytes.data(), bytes.size(), out.data());
  return out;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The name as a JSON string literal, as the gateway writes it into the version-2 digest text.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

ReadStatus read_value(Reader& value, Event& out) {
  return read_record(value, "struct Event",
                     {
                         Field::required("imr", out.imr),
                         Field::required("event_type", out.event_type),
                         Field::optional("digest", out.digest),
                         Field::required("event", out.event),
                         Field::optional("event_payload", out.event_payload),
                         Field::optional("version", out.version),
                     });
}

std::string EventLogError::display() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed TDX evidence: " + reason_;
    case Kind::ReplayMismatch: return fmt::format("the event log does not replay to the quote's RTMR{}", index_);
    case Kind::NoComposeHash: return fmt::format("the event log has no {} event", kComposeHashEvent);
    case Kind::DigestMismatch: return "an event's payload does not match its digest";
  }
  return reason_;
}

std::string EventLogError::debug() const {
  switch (kind_) {
    case Kind::Malformed: {
      std::string quoted;
      for (char c : reason_) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return "Malformed(\"" + quoted + "\")";
    }
    case Kind::ReplayMismatch: return fmt::format("ReplayMismatch({})", index_);
    case Kind::NoComposeHash: return "NoComposeHash";
    case Kind::DigestMismatch: return "DigestMismatch";
  }
  return "EventLogError";
}

talvo::expected<std::vector<Event>, RecordError> parse_event_log(std::span<const std::uint8_t> text) {
  return read_json<std::vector<Event>>(text);
}

talvo::expected<Hash48, EventLogError> runtime_event_digest(std::uint32_t version, std::string_view name,
                                                            std::span<const std::uint8_t> payload) {
  Bytes message;
  if (version == 1) {
    static constexpr std::uint8_t kTypeLittleEndian[] = {0x01, 0x00, 0x00, 0x08};
    append(message, kTypeLittleEndian);
    append(message, ":");
    append(message, name);
    append(message, ":");
    append(message, payload);
  } else if (version == 2) {
    append(message, fmt::format(R"({{"name":{},"payload":"{}","type":{}}})", json_string(name), hex_lower(payload),
                                kRuntimeEventType));
  } else {
    return talvo::unexpected(EventLogError::malformed("event log version"));
  }
  return sha384(message);
}

talvo::expected<Hash48, EventLogError> parse_event_digest(std::string_view text) {
  auto bytes = decode_hex_text(text);
  if (!bytes) return talvo::unexpected(EventLogError::malformed("digest hex"));
  Hash48 out{};
  if (bytes->size() > out.size()) return talvo::unexpected(EventLogError::malformed("digest length"));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

talvo::expected<Hash48, EventLogError> event_digest(const Event& event) {
  if (event.event_type != kRuntimeEventType) {
    if (blank(event.digest)) return talvo::unexpected(EventLogError::malformed("an event without a digest"));
    return parse_event_digest(event.digest);
  }
  auto payload = decode_hex_text(event.event_payload);
  if (!payload) return talvo::unexpected(EventLogError::malformed("payload hex"));
  auto computed = runtime_event_digest(event.version.value_or(1), event.event, *payload);
  if (!computed || blank(event.digest)) return computed;
  auto given = parse_event_digest(event.digest);
  if (!given) return given;
  if (*given != *computed) return talvo::unexpected(EventLogError::digest_mismatch());
  return computed;
}

talvo::expected<Hash48, EventLogError> replay_rtmr(std::span<const Event> events, std::uint32_t index) {
  Hash48 value{};
  for (const Event& event : events) {
    if (event.imr != index) continue;
    auto digest = event_digest(event);
    if (!digest) return digest;
    std::array<std::uint8_t, 96> extended{};
    std::copy(value.begin(), value.end(), extended.begin());
    std::copy(digest->begin(), digest->end(), extended.begin() + 48);
    value = sha384(extended);
  }
  return value;
}

talvo::expected<Hash32, EventLogError> find_compose_hash(std::span<const Event> events) {
  auto found = std::find_if(events.begin(), events.end(), [](const Event& e) {
    return e.imr == kComposeHashRegister && e.event == kComposeHashEvent;
  });
  if (found == events.end()) return talvo::unexpected(EventLogError::no_compose_hash());
  if (found->event_type != kRuntimeEventType) {
    return talvo::unexpected(EventLogError::malformed("compose-hash event type"));
  }
  if (auto digest = event_digest(*found); !digest) return talvo::unexpected(digest.error());
  auto payload = decode_hex_text(found->event_payload);
  if (!payload) return talvo::unexpected(EventLogError::malformed("payload hex"));
  Hash32 out{};
  if (payload->size() != out.size()) return talvo::unexpected(EventLogError::malformed("compose hash length"));
  std::copy(payload->begin(), payload->end(), out.begin());
  return out;
}

Hash32 os_image_hash(const Hash48& mrtd, const Hash48& rtmr0, const Hash48& rtmr1, const Hash48& rtmr2) {
  Bytes message;
  for (const Hash48* part : {&mrtd, &rtmr0, &rtmr1, &rtmr2}) append(message, *part);
  return sha256(message);
}

std::array<std::uint8_t, 64> tdx_report_data(std::span<const std::uint8_t> nonce, const Hash32& tls_key_hash,
                                             const Deployment& deployment, const Address& validator) {
  Bytes message;
  append(message, kReportDataDomain);
  message.push_back(static_cast<std::uint8_t>(std::min(nonce.size(), kNonceLengthCap)));
  append(message, nonce);
  append(message, tls_key_hash);
  append(message, gateway_binding(deployment, validator));
  std::array<std::uint8_t, 64> out{};
  SHA512(message.data(), message.size(), out.data());
  return out;
}

}  // namespace talvo::protocol
