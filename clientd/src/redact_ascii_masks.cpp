#include "redact_ascii_masks.h"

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

// The position of the k-th set bit (from 0) of `bits`, which has more than k: a prefix sum of the
// byte counts finds its byte, a table the bit in the byte.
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

}  // namespace

std::uint64_t lowest_set_bits(std::uint64_t bits, std::size_t count) {
  if (count == 0) return 0;
  if (count_bits(bits) <= count) return bits;
  const std::size_t last = select_bit(bits, count - 1);
  return bits & ((std::uint64_t{2} << last) - 1);
}

}  // namespace talvo::clientd
