// The AWS Nitro Enclaves attestation document: a COSE_Sign1 (RFC 9052) in CBOR, signed with ES384
// by a key whose certificate chains to AWS's Nitro root. verify_nitro_document checks one against
// what the daemon expects and returns its verified contents; gateway_binding builds the text that
// ties an attestation to the deployment and to the gateway's validator address.
//
// Everything here is a pure function of its arguments: no input or output, no state, safe to call
// from any thread at the same time.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::protocol {

// The built-in trust anchor: AWS's Nitro Enclaves root certificate (G1), DER.
inline constexpr std::size_t kNitroRootSize = 533;
extern const std::array<std::uint8_t, kNitroRootSize> kNitroRootCertificate;

// Limits of the document's fields.
inline constexpr std::size_t kMaxNitroCertificateBytes = 1024;  // certificate and each cabundle entry
inline constexpr std::size_t kMaxNitroOptionalBytes = 1024;     // public_key, user_data and nonce
inline constexpr std::size_t kMaxNitroPcrs = 32;                // registers 0 to 31
inline constexpr std::size_t kMaxNitroIntermediates = 6;        // certificates between root and leaf
// cabundle entries: the root and candidates for the path (AWS sends the root and three). Every
// entry is parsed as a certificate, so a hostile document's count is refused before any is.
inline constexpr std::size_t kMaxNitroCabundle = 16;
inline constexpr std::uint64_t kNitroFutureSkewMs = 60'000;  // how far ahead a timestamp may be
inline constexpr std::uint64_t kNitroMaxAgeSeconds = 300;    // the age the daemon accepts

// A duration as whole seconds plus nanoseconds; nanoseconds of a second or more still count.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// What the document must satisfy. Borrowed for the duration of one call.
struct NitroExpectations {
  std::span<const std::uint8_t> trusted_root;  // DER of the trust anchor
  std::span<const Hash48> accepted_pcr0;       // accepted enclave images; empty accepts any image
  std::span<const std::uint8_t> nonce;         // what the document's nonce must equal
  std::chrono::system_clock::time_point now;
  Duration max_age;
};

// Register index to value (32, 48 or 64 bytes).
using PcrMap = std::map<std::uint8_t, Bytes>;

// The payload as decoded, before the signature, chain and freshness checks.
struct AttestationPayload {
  std::string module_id;
  Bytes certificate;            // DER of the end-entity certificate, 1 to 1024 bytes
  std::vector<Bytes> cabundle;  // DER, the root first, then intermediates; each 1 to 1024 bytes
  std::optional<Bytes> public_key;
  std::optional<Bytes> user_data;
  std::optional<Bytes> nonce;
  std::uint64_t timestamp = 0;  // milliseconds since the UNIX epoch
  PcrMap pcrs;
};

// The verified contents of a document; owned by the caller.
struct AttestationDocument {
  std::string module_id;
  std::optional<Bytes> public_key;
  std::optional<Bytes> user_data;
  std::optional<Bytes> nonce;
  std::uint64_t timestamp = 0;
  PcrMap pcrs;
  friend bool operator==(const AttestationDocument&, const AttestationDocument&) = default;
};

class NitroError {
 public:
  enum class Kind {
    Malformed,             // "malformed attestation document: {}" with a fixed reason
    UnsupportedAlgorithm,  // "the attestation is not signed with ES384"
    Chain,                 // "the attestation certificate does not chain to the Nitro root: {}"
    BadSignature,          // "the attestation signature does not verify"
    NonceMismatch,         // "the attestation does not carry the nonce that was sent"
    Stale,                 // "the attestation is stale, or dated in the future"
    DebugMode,             // "the enclave runs in debug mode, where its memory is readable"
    UnknownImage,          // "the enclave image (PCR0 {}) is not an accepted build" with PCR0 in hex
  };

  static NitroError malformed(std::string_view reason) { return {Kind::Malformed, std::string(reason)}; }
  static NitroError unsupported_algorithm() { return {Kind::UnsupportedAlgorithm, {}}; }
  static NitroError chain(std::string text) { return {Kind::Chain, std::move(text)}; }
  static NitroError bad_signature() { return {Kind::BadSignature, {}}; }
  static NitroError nonce_mismatch() { return {Kind::NonceMismatch, {}}; }
  static NitroError stale() { return {Kind::Stale, {}}; }
  static NitroError debug_mode() { return {Kind::DebugMode, {}}; }
  static NitroError unknown_image(std::string pcr0_hex) { return {Kind::UnknownImage, std::move(pcr0_hex)}; }

  Kind kind() const noexcept { return kind_; }
  // The reason, chain text or PCR0 hex; empty for the variants without a payload.
  const std::string& detail() const noexcept { return detail_; }

  // The message, for example "malformed attestation document: pcrs".
  std::string display() const;
  // The variant name, with the payload as a quoted string for Malformed, Chain and UnknownImage,
  // for example Malformed("pcrs") or Stale.
  std::string debug() const;

  friend bool operator==(const NitroError&, const NitroError&) = default;

 private:
  NitroError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Checks a raw attestation document (Base64 transport encoding already removed) in this order,
// stopping at the first failure: the COSE_Sign1 shape (optionally in one tag 18), the ES384
// protected header (UnsupportedAlgorithm), the payload (parse_attestation_payload), the chain of
// `certificate` through the cabundle to `trusted_root` at the document's own timestamp (Chain),
// the signature (BadSignature), freshness (Stale), the nonce (NonceMismatch), PCR0 present
// (Malformed "PCR0 missing"), not all zero (DebugMode) and accepted (UnknownImage).
talvo::expected<AttestationDocument, NitroError> verify_nitro_document(std::span<const std::uint8_t> document,
                                                                       const NitroExpectations& expected);

// Decodes the payload map, reading the fields in a fixed order so that the first broken one names
// the failure: module_id, digest, timestamp, pcrs, certificate (presence and type), cabundle,
// certificate length, public_key, user_data, nonce. A cabundle of more than kMaxNitroCabundle
// entries is Malformed "cabundle holds more than 16 certificates", before its entries are read.
// Fails with Malformed and the field's reason;
// "payload is not CBOR", "payload is not a map" and "payload key is not text" come first.
talvo::expected<AttestationPayload, NitroError> parse_attestation_payload(std::span<const std::uint8_t> payload);

// The COSE Sig_structure of a COSE_Sign1 with empty external data: the array
// ["Signature1", protected, h'', payload] with definite lengths and shortest heads, the two byte
// strings being the bytes exactly as received.
Bytes cose_sig_structure(std::span<const std::uint8_t> protected_header, std::span<const std::uint8_t> payload);

// The DER form (SEQUENCE of two INTEGERs) of a raw r ‖ s signature; nothing unless the length
// is even and from 2 to 132 bytes.
std::optional<Bytes> ecdsa_raw_to_der(std::span<const std::uint8_t> raw);

// A DER INTEGER of an unsigned big-endian value: leading zeros dropped (one kept for zero), a zero
// byte prepended when the top bit is set. Precondition: at most 254 bytes, so the length fits in
// the two forms written (one byte below 128, else 0x81 and one byte).
Bytes der_integer(std::span<const std::uint8_t> value);

// The freshness rule: fresh when `timestamp_ms` + max_age is not before `now` and `timestamp_ms`
// is at most 60 s after `now` (both bounds inclusive, milliseconds truncated, a `now` before 1970
// counting as 0), computed without overflow.
bool is_fresh(std::uint64_t timestamp_ms, std::chrono::system_clock::time_point now, Duration max_age);

// "talvo-gateway/1 chain={} vault={} validator={}" with the chain id in decimal and the two
// addresses as "0x" and 40 lower-case hex digits.
std::string gateway_binding(const Deployment& deployment, const Address& validator);

// Register 0 in lower-case hex; nothing when the document has none.
std::optional<std::string> pcr0_hex(const AttestationDocument& document);

}  // namespace talvo::protocol
