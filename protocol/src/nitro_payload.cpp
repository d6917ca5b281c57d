// The attestation payload: a CBOR map with text keys, read field by field in a fixed order so
// that the first broken field names the failure.
#include <talvo/cbor/decode.h>
#include <talvo/protocol/nitro.h>

#include <map>
#include <string_view>

namespace talvo::protocol {
namespace {

constexpr std::string_view kDigestSha384 = "SHA384";
constexpr std::size_t kPcrLengths[] = {32, 48, 64};

// The payload's entries by key; a later entry with the same key replaces an earlier one.
using Fields = std::map<std::string_view, const cbor::Value*>;

const cbor::Value* find(const Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : it->second;
}

Bytes to_bytes(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }

talvo::unexpected<NitroError> malformed_payload(std::string_view reason) {
  return talvo::unexpected(NitroError::malformed(reason));
}

bool is_pcr_length(std::size_t length) {
  for (std::size_t allowed : kPcrLengths)
    if (length == allowed) return true;
  return false;
}

talvo::expected<PcrMap, NitroError> read_pcrs(const cbor::Value* value) {
  if (value == nullptr || !value->is_map() || value->map_size() < 1 || value->map_size() > kMaxNitroPcrs)
    return malformed_payload("pcrs");
  PcrMap pcrs;
  for (std::size_t i = 0; i < value->map_size(); ++i) {
    const cbor::Value& key = value->map_key(i);
    const cbor::Value& register_value = value->map_value(i);
    auto index = key.as_int64();
    if (!index || *index < 0 || *index >= static_cast<std::int64_t>(kMaxNitroPcrs))
      return malformed_payload("PCR index");
    if (!register_value.is_bytes()) return malformed_payload("PCR value");
    if (!is_pcr_length(register_value.bytes().size())) return malformed_payload("PCR length");
    pcrs[static_cast<std::uint8_t>(*index)] = to_bytes(register_value.bytes());
  }
  return pcrs;
}

talvo::expected<std::vector<Bytes>, NitroError> read_cabundle(const cbor::Value* value) {
  if (value == nullptr || !value->is_array() || value->items().empty()) return malformed_payload("cabundle");
  if (value->items().size() > kMaxNitroCabundle) return malformed_payload("cabundle holds more than 16 certificates");
  std::vector<Bytes> bundle;
  bundle.reserve(value->items().size());
  for (const cbor::Value& entry : value->items()) {
    if (!entry.is_bytes() || entry.bytes().empty() || entry.bytes().size() > kMaxNitroCertificateBytes)
      return malformed_payload("cabundle entry");
    bundle.push_back(to_bytes(entry.bytes()));
  }
  return bundle;
}

// Absent or null gives nothing; a byte string of at most 1024 bytes gives its (possibly empty) bytes.
talvo::expected<std::optional<Bytes>, NitroError> read_optional(const Fields& fields, std::string_view key) {
  const cbor::Value* value = find(fields, key);
  if (value == nullptr || value->is_null()) return std::optional<Bytes>();
  if (!value->is_bytes() || value->bytes().size() > kMaxNitroOptionalBytes) return malformed_payload(key);
  return std::optional<Bytes>(to_bytes(value->bytes()));
}

}  // namespace

talvo::expected<AttestationPayload, NitroError> parse_attestation_payload(std::span<const std::uint8_t> payload) {
  auto decoded = cbor::decode(payload);
  if (!decoded) return malformed_payload("payload is not CBOR");
  if (!decoded->is_map()) return malformed_payload("payload is not a map");
  Fields fields;
  for (std::size_t i = 0; i < decoded->map_size(); ++i) {
    const cbor::Value& key = decoded->map_key(i);
    if (!key.is_text()) return malformed_payload("payload key is not text");
    fields[key.text()] = &decoded->map_value(i);
  }

  AttestationPayload out;
  const cbor::Value* module_id = find(fields, "module_id");
  if (module_id == nullptr || !module_id->is_text() || module_id->text().empty()) return malformed_payload("module_id");
  out.module_id = std::string(module_id->text());

  const cbor::Value* digest = find(fields, "digest");
  if (digest == nullptr || !digest->is_text() || digest->text() != kDigestSha384) return malformed_payload("digest");

  const cbor::Value* timestamp = find(fields, "timestamp");
  if (timestamp == nullptr || !timestamp->is_unsigned()) return malformed_payload("timestamp");
  out.timestamp = timestamp->argument();

  auto pcrs = read_pcrs(find(fields, "pcrs"));
  if (!pcrs) return talvo::unexpected(pcrs.error());
  out.pcrs = std::move(*pcrs);

  // The certificate's type is checked before the bundle, its length only after it.
  const cbor::Value* certificate = find(fields, "certificate");
  if (certificate == nullptr || !certificate->is_bytes()) return malformed_payload("certificate");
  auto cabundle = read_cabundle(find(fields, "cabundle"));
  if (!cabundle) return talvo::unexpected(cabundle.error());
  out.cabundle = std::move(*cabundle);
  if (certificate->bytes().empty() || certificate->bytes().size() > kMaxNitroCertificateBytes)
    return malformed_payload("certificate");
  out.certificate = to_bytes(certificate->bytes());

  auto public_key = read_optional(fields, "public_key");
  if (!public_key) return talvo::unexpected(public_key.error());
  out.public_key = std::move(*public_key);
  auto user_data = read_optional(fields, "user_data");
  if (!user_data) return talvo::unexpected(user_data.error());
  out.user_data = std::move(*user_data);
  auto nonce = read_optional(fields, "nonce");
  if (!nonce) return talvo::unexpected(nonce.error());
  out.nonce = std::move(*nonce);
  return out;
}

}  // namespace talvo::protocol
