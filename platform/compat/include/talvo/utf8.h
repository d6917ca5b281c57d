// UTF-8 for every library of the project: the one check that bytes are well-formed text, its
// step over one sequence, and the one encoder of code points.
//
// Well-formed means the shortest form of a Unicode scalar value for every sequence, as the table
// of well-formed byte sequences of the Unicode standard (section 3.9) lists them: no overlong
// forms (C0, C1, E0 80..9F, F0 80..8F), no surrogates (ED A0..BF, U+D800 to U+DFFF), nothing
// above U+10FFFF (F4 90..BF, F5..FF) and no sequence cut off at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvo {

inline constexpr char32_t kMaxCodePoint = 0x10FFFF;
inline constexpr char32_t kFirstSurrogate = 0xD800;
inline constexpr char32_t kLastSurrogate = 0xDFFF;

// Whether `c` is a Unicode scalar value: at most U+10FFFF and not a surrogate.
constexpr bool is_scalar_value(char32_t c) noexcept {
  return c <= kMaxCodePoint && (c < kFirstSurrogate || c > kLastSurrogate);
}

// True when `text` is well-formed UTF-8 (the empty text is). Never fails otherwise; runs of
// ASCII are checked sixteen bytes at a time.
bool is_valid_utf8(std::string_view text) noexcept;
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The sequence at the start of `text`, which must not be empty: how many bytes it takes and
// whether they are a well-formed sequence. An ill-formed one is as long as its maximal subpart
// (the longest start of a well-formed sequence there, at least one byte): the unit that Unicode's
// "substitution of maximal subparts" replaces by one U+FFFD.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence(std::string_view text) noexcept;

// How many bytes the UTF-8 form of the scalar value `c` takes: 1 to 4.
constexpr std::size_t utf8_length(char32_t c) noexcept { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Appends the UTF-8 form of `c` to `out`. `c` must be a scalar value (is_scalar_value): any other
// value is a caller's bug and stops the process (talvo::panic), as its bytes would not be text.
void append_utf8(std::string& out, char32_t c);

// The UTF-8 form of `c`, with append_utf8's precondition.
std::string encode_utf8(char32_t c);

}  // namespace talvo
