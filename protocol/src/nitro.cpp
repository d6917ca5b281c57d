#include <talvo/protocol/nitro.h>

#include <talvo/cbor/decode.h>
#include <talvo/protocol/amount.h>

#include <fmt/format.h>

#include <algorithm>

#include <talvo/protocol/text.h>
#include "nitro_chain.h"

namespace talvo::protocol {
namespace {

constexpr std::uint64_t kCoseSign1Tag = 18;
constexpr std::size_t kCoseSign1Parts = 4;
constexpr std::uint64_t kHeaderAlgorithm = 1;
constexpr std::uint64_t kEs384Argument = 34;  // CBOR's negative argument of -35, COSE's ES384
constexpr std::uint64_t kMillisPerSecond = 1000;
constexpr std::uint32_t kNanosPerMilli = 1'000'000;

talvo::unexpected<NitroError> malformed(std::string_view reason) {
  return talvo::unexpected(NitroError::malformed(reason));
}

// The first entry with the integer key 1 decides; a later one is not looked at.
bool is_es384_header(const cbor::Value& header) {
  if (!header.is_map() || header.map_size() == 0) return false;
  for (std::size_t i = 0; i < header.map_size(); ++i) {
    const cbor::Value& key = header.map_key(i);
    if (!key.is_unsigned() || key.argument() != kHeaderAlgorithm) continue;
    const cbor::Value& value = header.map_value(i);
    return value.kind() == cbor::Kind::Negative && value.argument() == kEs384Argument;
  }
  return false;
}

// The parts of the COSE_Sign1 that the check uses; spans into the document.
struct CoseSign1 {
  std::span<const std::uint8_t> protected_header;
  std::span<const std::uint8_t> payload;
  std::span<const std::uint8_t> signature;
};

talvo::expected<CoseSign1, NitroError> read_cose_sign1(const cbor::Value& outer) {
  const cbor::Value& item = outer.is_tag() && outer.argument() == kCoseSign1Tag ? outer.tagged() : outer;
  if (!item.is_array()) return malformed("not a COSE_Sign1 array");
  auto parts = item.items();
  if (parts.size() != kCoseSign1Parts) return malformed("COSE_Sign1 needs four parts");
  if (!parts[0].is_bytes() || !parts[2].is_bytes() || !parts[3].is_bytes())
    return malformed("COSE_Sign1 parts have the wrong types");
  return CoseSign1{parts[0].bytes(), parts[2].bytes(), parts[3].bytes()};
}

// Chain and signature: steps that need the certificates, which are released on return.
talvo::expected<void, NitroError> check_signer(const CoseSign1& cose, const AttestationPayload& payload,
                                               std::span<const std::uint8_t> trusted_root) {
  if (!std::equal(payload.cabundle.front().begin(), payload.cabundle.front().end(), trusted_root.begin(),
                  trusted_root.end()))
    return talvo::unexpected(NitroError::chain("the CA bundle does not start with the trusted root"));
  auto root = nitro_detail::parse_certificate(trusted_root);
  if (!root) return talvo::unexpected(NitroError::chain("root: " + root.error()));
  auto leaf = nitro_detail::parse_certificate(payload.certificate);
  if (!leaf) return talvo::unexpected(NitroError::chain("certificate: " + leaf.error()));
  auto intermediates = std::span<const Bytes>(payload.cabundle).subspan(1);
  auto chained =
      nitro_detail::verify_chain(root->get(), leaf->get(), intermediates, payload.timestamp / kMillisPerSecond);
  if (!chained) return talvo::unexpected(NitroError::chain(chained.error()));

  Bytes signed_bytes = cose_sig_structure(cose.protected_header, cose.payload);
  auto signature = ecdsa_raw_to_der(cose.signature);
  if (!signature) return malformed("signature length");
  if (!nitro_detail::verify_es384(leaf->get(), signed_bytes, *signature))
    return talvo::unexpected(NitroError::bad_signature());
  return {};
}

talvo::expected<void, NitroError> check_image(const PcrMap& pcrs, std::span<const Hash48> accepted) {
  auto pcr0 = pcrs.find(0);
  if (pcr0 == pcrs.end()) return malformed("PCR0 missing");
  const Bytes& value = pcr0->second;
  if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; }))
    return talvo::unexpected(NitroError::debug_mode());
  if (accepted.empty()) return {};
  for (const Hash48& image : accepted)
    if (std::equal(image.begin(), image.end(), value.begin(), value.end())) return {};
  return talvo::unexpected(NitroError::unknown_image(hex_lower(value)));
}

std::string_view variant_name(NitroError::Kind kind) {
  switch (kind) {
    case NitroError::Kind::Malformed: return "Malformed";
    case NitroError::Kind::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
    case NitroError::Kind::Chain: return "Chain";
    case NitroError::Kind::BadSignature: return "BadSignature";
    case NitroError::Kind::NonceMismatch: return "NonceMismatch";
    case NitroError::Kind::Stale: return "Stale";
    case NitroError::Kind::DebugMode: return "DebugMode";
    case NitroError::Kind::UnknownImage: return "UnknownImage";
  }
  return "NitroError";
}

}  // namespace

talvo::expected<AttestationDocument, NitroError> verify_nitro_document(std::span<const std::uint8_t> document,
                                                                       const NitroExpectations& expected) {
  auto outer = cbor::decode(document);
  if (!outer) return malformed("not CBOR");
  auto cose = read_cose_sign1(*outer);
  if (!cose) return talvo::unexpected(cose.error());

  auto header = cbor::decode(cose->protected_header);
  if (!header) return malformed("protected header");
  if (!is_es384_header(*header)) return talvo::unexpected(NitroError::unsupported_algorithm());

  auto payload = parse_attestation_payload(cose->payload);
  if (!payload) return talvo::unexpected(payload.error());
  if (auto signer = check_signer(*cose, *payload, expected.trusted_root); !signer)
    return talvo::unexpected(signer.error());

  if (!is_fresh(payload->timestamp, expected.now, expected.max_age)) return talvo::unexpected(NitroError::stale());
  if (!payload->nonce ||
      !std::equal(payload->nonce->begin(), payload->nonce->end(), expected.nonce.begin(), expected.nonce.end()))
    return talvo::unexpected(NitroError::nonce_mismatch());
  if (auto image = check_image(payload->pcrs, expected.accepted_pcr0); !image) return talvo::unexpected(image.error());

  AttestationDocument out;
  out.module_id = std::move(payload->module_id);
  out.public_key = std::move(payload->public_key);
  out.user_data = std::move(payload->user_data);
  out.nonce = std::move(payload->nonce);
  out.timestamp = payload->timestamp;
  out.pcrs = std::move(payload->pcrs);
  return out;
}

bool is_fresh(std::uint64_t timestamp_ms, std::chrono::system_clock::time_point now, Duration max_age) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const U128 now_ms = since_epoch < 0 ? 0 : static_cast<U128>(since_epoch);
  const U128 age_ms = static_cast<U128>(max_age.seconds) * kMillisPerSecond + max_age.nanoseconds / kNanosPerMilli;
  const U128 timestamp = timestamp_ms;
  if (timestamp + age_ms < now_ms) return false;
  if (now_ms + kNitroFutureSkewMs < timestamp) return false;
  return true;
}

std::string gateway_binding(const Deployment& deployment, const Address& validator) {
  return fmt::format("talvo-gateway/1 chain={} vault={} validator={}", deployment.chain_id,
                     format_address(deployment.vault), format_address(validator));
}

std::optional<std::string> pcr0_hex(const AttestationDocument& document) {
  auto pcr0 = document.pcrs.find(0);
  if (pcr0 == document.pcrs.end()) return std::nullopt;
  return hex_lower(pcr0->second);
}

std::string NitroError::display() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed attestation document: " + detail_;
    case Kind::UnsupportedAlgorithm: return "the attestation is not signed with ES384";
    case Kind::Chain: return "the attestation certificate does not chain to the Nitro root: " + detail_;
    case Kind::BadSignature: return "the attestation signature does not verify";
    case Kind::NonceMismatch: return "the attestation does not carry the nonce that was sent";
    case Kind::Stale: return "the attestation is stale, or dated in the future";
    case Kind::DebugMode: return "the enclave runs in debug mode, where its memory is readable";
    case Kind::UnknownImage: return "the enclave image (PCR0 " + detail_ + ") is not an accepted build";
  }
  return detail_;
}

std::string NitroError::debug() const {
  std::string name(variant_name(kind_));
  if (kind_ == Kind::Malformed || kind_ == Kind::Chain || kind_ == Kind::UnknownImage)
    return name + "(" + quote_literal(detail_) + ")";
  return name;
}

}  // namespace talvo::protocol
