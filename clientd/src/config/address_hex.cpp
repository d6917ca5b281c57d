/*
 * Checks and decodes a hex address in stages: the parity of the length, the length after the
 * prefix, then every digit, all before any byte is written. character_at lets an error name a
 * whole multi-byte character instead of a single byte.
 */
#include "config/address_hex.h"

#include <fmt/format.h>

namespace talvo::clientd {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole UTF-8 character that starts at `at` (one byte when the bytes there are not one).
std::string_view character_at(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 1;
  // A sequence cut off by the end of the text falls back to one byte.
  if (at + length > text.size()) length = 1;
  return text.substr(at, length);
}

}  // namespace

talvo::expected<talvo::protocol::Address, std::string> decode_address_hex(std::string_view text) {
  talvo::protocol::Address out{};
  // Checked before the prefix comes off, so both "0x" with 41 digits (43 characters) and 41 bare
  // digits fail here.
  if (text.size() % 2 != 0) return talvo::unexpected(std::string("odd number of digits"));
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() != out.size() * 2) return talvo::unexpected(std::string("invalid string length"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0)
      return talvo::unexpected(fmt::format("invalid character '{}' at position {}", character_at(text, i), i));
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  return out;
}

}  // namespace talvo::clientd
