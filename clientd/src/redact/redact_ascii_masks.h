// Bit masks over 64 bytes of text for the scans of the digit patterns: bit i stands for the byte
// at offset i. With SSE2 they take a few instructions per 16 bytes, so that runs of digits and
// separators are found and walked with shifts and bit counts instead of a branch per byte.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvo::clientd {

inline constexpr std::size_t kMaskBytes = 64;

struct AsciiMasks {
  std::uint64_t digit = 0;          // '0' to '9'
  std::uint64_t blank_or_dash = 0;  // ' ' or '-'
  std::uint64_t dot = 0;            // '.'
  std::uint64_t parenthesis = 0;    // '(' or ')'
  std::uint64_t non_ascii = 0;      // 0x80 and above
  std::uint64_t word = 0;           // an ASCII word character: a letter, a digit or '_'
  std::uint64_t letter = 0;         // 'a' to 'z' or 'A' to 'Z'
  std::uint64_t dash = 0;           // '-'
  std::uint64_t at_sign = 0;        // '@'
};

// Reads exactly 16 * Blocks bytes from `bytes` (the masks' higher bits stay clear). Always
// inlined, so that a caller computes only the masks it reads: left to itself, the compiler emits
// one shared copy that computes them all for every caller.
#if defined(__SSE2__)

namespace ascii_masks_detail {

[[gnu::always_inline]] inline std::uint64_t bits_of(__m128i bytes_matched, int block) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(bytes_matched))) << (16 * block);
}

[[gnu::always_inline]] inline __m128i equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

}  // namespace ascii_masks_detail

template <int Blocks = 4>
[[gnu::always_inline]] inline AsciiMasks ascii_masks(const unsigned char* bytes) {
  static_assert(Blocks >= 1 && Blocks <= 4);
  AsciiMasks masks;
  for (int block = 0; block < Blocks; ++block) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * block));
    // Bytes beyond ASCII compare as negative, so they are never digits.
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    masks.digit |= ascii_masks_detail::bits_of(digit, block);
    masks.blank_or_dash |= ascii_masks_detail::bits_of(
        _mm_or_si128(ascii_masks_detail::equal(v, ' '), ascii_masks_detail::equal(v, '-')), block);
    masks.dot |= ascii_masks_detail::bits_of(ascii_masks_detail::equal(v, '.'), block);
    masks.parenthesis |= ascii_masks_detail::bits_of(
        _mm_or_si128(ascii_masks_detail::equal(v, '('), ascii_masks_detail::equal(v, ')')), block);
    masks.non_ascii |= ascii_masks_detail::bits_of(v, block);
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    masks.word |= ascii_masks_detail::bits_of(
        _mm_or_si128(_mm_or_si128(digit, letter), ascii_masks_detail::equal(v, '_')), block);
    masks.letter |= ascii_masks_detail::bits_of(letter, block);
    masks.dash |= ascii_masks_detail::bits_of(ascii_masks_detail::equal(v, '-'), block);
    masks.at_sign |= ascii_masks_detail::bits_of(ascii_masks_detail::equal(v, '@'), block);
  }
  return masks;
}

#else

template <int Blocks = 4>
[[gnu::always_inline]] inline AsciiMasks ascii_masks(const unsigned char* bytes) {
  static_assert(Blocks >= 1 && Blocks <= 4);
  AsciiMasks masks;
  for (std::size_t i = 0; i < 16 * Blocks; ++i) {
    const unsigned char b = bytes[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (b >= '0' && b <= '9') masks.digit |= bit;
    if (b == ' ' || b == '-') masks.blank_or_dash |= bit;
    if (b == '.') masks.dot |= bit;
    if (b == '(' || b == ')') masks.parenthesis |= bit;
    if (b >= 0x80) masks.non_ascii |= bit;
    if ((b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b == '_') masks.word |= bit;
    if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') masks.letter |= bit;
    if (b == '-') masks.dash |= bit;
    if (b == '@') masks.at_sign |= bit;
  }
  return masks;
}

#endif

// Bit i set: bits i to i + length - 1 of `bits` are all set (1 <= length <= 64).
std::uint64_t run_starts(std::uint64_t bits, std::size_t length);

// The number of set bits. Inline and without the POPCNT instruction, which the baseline x86-64
// target lacks (std::popcount would call a library routine).
inline std::size_t count_bits(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555u;
  bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::size_t>((bits * 0x0101010101010101u) >> 56);
}

// The Luhn sum over the ASCII digits at the set bits of `digits` among the `length` bytes at
// `bytes` (length <= kMaskBytes, and kMaskBytes bytes readable): each digit counts once, or
// doubled (less 9 above 9) where `doubled` has its bit set.
unsigned luhn_sum(const unsigned char* bytes, std::size_t length, std::uint64_t digits, std::uint64_t doubled);

// The position of the k-th set bit (from 0) of `bits`, which has more than k.
std::size_t select_bit(std::uint64_t bits, std::size_t k);

}  // namespace talvo::clientd
