// Characters of the texts that the redactor reads: UTF-8 decoding at byte offsets and the
// character classes that the acceptance rules test.
//
// Texts are UTF-8. Should a byte not begin a valid sequence (overlong forms, surrogates and
// values above U+10FFFF included), it reads as one character U+FFFD of one byte, so that every
// offset reached by stepping over characters stays inside the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// The whole character that ends at `offset`; nothing at offset 0.
std::optional<DecodedChar> char_before(std::string_view text, std::size_t offset);

// The character at `offset` and the character after it, each absent past the end of the text.
std::pair<std::optional<char32_t>, std::optional<char32_t>> char_pair_at(std::string_view text, std::size_t offset);

// The UTF-8 form of `c` (a Unicode scalar value).
std::string encode_utf8(char32_t c);

// Unicode Alphabetic, or general category Nd, Nl or No (PCRE2's Unicode tables).
bool is_alphanumeric(char32_t c);

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace talvo::clientd
