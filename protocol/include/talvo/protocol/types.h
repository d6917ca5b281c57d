// The shared vocabulary of the protocol: deployments, addresses, hex text, hashing, nonces and
// Base64. Every function here is pure apart from the per-thread random generator.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/error.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::protocol {

using Address = std::array<std::uint8_t, 20>;
using Hash32 = std::array<std::uint8_t, 32>;
using Hash48 = std::array<std::uint8_t, 48>;
using Bytes = std::vector<std::uint8_t>;

// The on-chain deployment the daemon pays into.
struct Deployment {
  std::uint64_t chain_id = 0;
  Address vault{};

  // "{chain_id}:0x{vault}", the marker of the state file.
  std::string text() const;
  friend bool operator==(const Deployment&, const Deployment&) = default;
};

// Two lower-case hex digits per byte, no prefix.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// "0x" and the 40 lower-case hex digits of the address.
std::string format_address(const Address& address);

// Removes the characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Fixed-length hex readers. The hash readers trim Unicode white space first and give nothing on
// any fault; the key reader does not trim and fails with MalformedHex carrying `label`.
// All accept one optional lower-case "0x" prefix and digits of either case.
std::optional<Hash48> parse_hash48_hex(std::string_view text);
std::optional<Hash32> parse_hash32_hex(std::string_view text);
talvo::expected<Hash32, ProtocolError> parse_key32_hex(std::string_view text, std::string_view label);

// SHA-256 (FIPS 180-4).
Hash32 sha256(std::span<const std::uint8_t> bytes);
Hash32 sha256(std::string_view text);

// Fills `out` from the calling thread's cryptographically secure random generator.
void random_bytes(std::span<std::uint8_t> out);

// 32 fresh random bytes.
Hash32 random_nonce();

// Canonical RFC 4648 Base64 with the standard alphabet: padding required, unused bits zero,
// no white space. Gives nothing for anything else.
std::optional<Bytes> decode_base64(std::string_view text);

// Standard Base64 with padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace talvo::protocol
