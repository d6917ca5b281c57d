// Characters of the texts that the redactor reads: UTF-8 decoding at byte offsets and the
// character classes that the acceptance rules test.
//
// Texts are UTF-8. Should a byte not begin a valid sequence (overlong forms, surrogates and
// values above U+10FFFF included), it reads as one character U+FFFD of one byte, so that every
// offset reached by stepping over characters stays inside the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace talvo::clientd {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedChar {
  char32_t value = 0;
  std::size_t size = 0;  // bytes, 1 to 4
};

// The character that starts at `offset`; nothing at or past the end of the text.
std::optional<DecodedChar> char_at(std::string_view text, std::size_t offset);

// The character that starts at `offset`, which must lie inside the text. Inline, as the direct
// matchers decode every character they pass.
inline DecodedChar decode_char(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const std::size_t available = text.size() - offset;
  const unsigned b0 = bytes[0];
  if (b0 < 0x80) return DecodedChar{b0, 1};
  const DecodedChar invalid{kReplacementCharacter, 1};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  if (available < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return DecodedChar{value, size};
}

// The whole character that ends at `offset`; nothing at offset 0.
std::optional<DecodedChar> char_before(std::string_view text, std::size_t offset);

// The character at `offset` and the character after it, each absent past the end of the text.
std::pair<std::optional<char32_t>, std::optional<char32_t>> char_pair_at(std::string_view text, std::size_t offset);

// Unicode Alphabetic, or general category Nd, Nl or No (PCRE2's Unicode tables).
bool is_alphanumeric(char32_t c);

// The word class of "\b" (L, M, Nd, Pc) as a PCRE2 class. PCRE2's own "\w" differs: it takes all
// of N and no marks.
inline constexpr std::string_view kWordClass = R"([\p{L}\p{M}\p{Nd}\p{Pc}])";

// Beyond ASCII, from PCRE2's Unicode tables; use the two functions below.
bool is_decimal_digit_beyond_ascii(char32_t c);
bool is_word_char_beyond_ascii(char32_t c);

// For each byte, whether a decimal digit beyond ASCII can begin with it: false for ASCII and
// continuation bytes and for the lead bytes of ranges without one (Latin, Cyrillic, CJK and more),
// so that scans for digits need not decode those characters.
const std::array<bool, 256>& decimal_digit_leads();

// For each two-byte lead (its low five bits), the continuation byte of the first of its ten
// decimal digits, when it begins exactly ten consecutive ones; 0 when it begins none;
// kIrregularDigits otherwise (the character must then be decoded and looked up).
inline constexpr std::uint8_t kIrregularDigits = 0xFF;
const std::array<std::uint8_t, 32>& two_byte_digit_blocks();

// General category Nd: what "\d" matches in Unicode mode.
inline bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return is_decimal_digit_beyond_ascii(c);
}

// A word character of "\b": a letter, mark, decimal digit or connector punctuation (L, M, Nd, Pc).
inline bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return is_word_char_beyond_ascii(c);
}

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace talvo::clientd
