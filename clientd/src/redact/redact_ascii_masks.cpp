#include "redact/redact_ascii_masks.h"

#include <array>
#include <bit>

namespace talvo::clientd {

std::uint64_t run_starts(std::uint64_t bits, std::size_t length) {
  std::size_t have = 1;
  for (; have * 2 <= length; have *= 2) bits &= bits >> have;
  // Two windows of `have` bits, at i and at i + length - have, cover the run when have >= length / 2.
  if (have < length) bits &= bits >> (length - have);
  return bits;
}

namespace {

// kSelectInByte[b][k]: the position of the k-th set bit (from 0) of the byte b.
constexpr auto kSelectInByte = [] {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (std::size_t b = 0; b < 256; ++b) {
    std::size_t k = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit) {
      if ((b >> bit) & 1) table[b][k++] = bit;
    }
  }
  return table;
}();

}  // namespace

#if defined(__SSE2__)

namespace {

// Byte i all ones where bit i of the 16 bits is set.
__m128i bytes_of_bits(std::uint64_t bits16) {
  constexpr std::uint64_t kBroadcast = 0x0101010101010101u;
  const __m128i spread = _mm_set_epi64x(static_cast<long long>(((bits16 >> 8) & 0xFF) * kBroadcast),
                                        static_cast<long long>((bits16 & 0xFF) * kBroadcast));
  const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
}

}  // namespace

unsigned luhn_sum(const unsigned char* bytes, std::size_t length, std::uint64_t digits, std::uint64_t doubled) {
  __m128i total = _mm_setzero_si128();
  for (std::size_t block = 0; block * 16 < length; ++block) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * block));
    const __m128i value = _mm_and_si128(_mm_sub_epi8(v, _mm_set1_epi8('0')), bytes_of_bits(digits >> (16 * block)));
    // Doubled: 2v, less 9 from 5 up; values 0 to 9 compare correctly as signed bytes.
    const __m128i nine_off = _mm_and_si128(_mm_cmpgt_epi8(value, _mm_set1_epi8(4)), _mm_set1_epi8(9));
    const __m128i twice = _mm_sub_epi8(_mm_add_epi8(value, value), nine_off);
    const __m128i use_twice = bytes_of_bits(doubled >> (16 * block));
    const __m128i counted = _mm_or_si128(_mm_and_si128(use_twice, twice), _mm_andnot_si128(use_twice, value));
    total = _mm_add_epi64(total, _mm_sad_epu8(counted, _mm_setzero_si128()));
  }
  return static_cast<unsigned>(_mm_cvtsi128_si32(total) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
}

#else

unsigned luhn_sum(const unsigned char* bytes, std::size_t length, std::uint64_t digits, std::uint64_t doubled) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (((digits >> i) & 1) == 0) continue;
    const unsigned digit = bytes[i] - unsigned{'0'};
    sum += ((doubled >> i) & 1) != 0 ? (digit >= 5 ? 2 * digit - 9 : 2 * digit) : digit;
  }
  return sum;
}

#endif

// A prefix sum of the byte counts finds the byte, a table the bit in the byte.
std::size_t select_bit(std::uint64_t bits, std::size_t k) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  std::uint64_t counts = bits - ((bits >> 1) & 0x5555555555555555u);
  counts = (counts & 0x3333333333333333u) + ((counts >> 2) & 0x3333333333333333u);
  counts = (counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  const std::uint64_t prefix = counts * kOnes;  // byte j: set bits in bytes 0 to j, at most 64
  // High bit of byte j: prefix_j > k. Every byte stays at 0x40 or above, so nothing borrows.
  const std::uint64_t reached = ((prefix | kHighs) - kOnes * (k + 1)) & kHighs;
  const auto byte = static_cast<std::size_t>(std::countr_zero(reached)) / 8;
  const std::size_t before = byte == 0 ? 0 : (prefix >> (8 * byte - 8)) & 0xFF;
  return 8 * byte + kSelectInByte[(bits >> (8 * byte)) & 0xFF][k - before];
}

}  // namespace talvo::clientd
