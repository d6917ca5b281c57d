#include "redact_ascii_masks.h"

namespace talvo::clientd {

std::uint64_t run_starts(std::uint64_t bits, std::size_t length) {
  std::size_t have = 1;
  for (; have * 2 <= length; have *= 2) bits &= bits >> have;
  // Two windows of `have` bits, at i and at i + length - have, cover the run when have >= length / 2.
  if (have < length) bits &= bits >> (length - have);
  return bits;
}

std::uint64_t lowest_set_bits(std::uint64_t bits, std::size_t count) {
  if (count_bits(bits) <= count) return bits;
  // Halve the range while keeping `count` bits below its top: a search over bit counts.
  std::size_t end = 64;
  std::size_t below = 0;  // set bits under `begin`
  std::size_t begin = 0;
  while (end - begin > 1) {
    const std::size_t middle = begin + (end - begin) / 2;
    const std::uint64_t lower = (bits >> begin) & ((std::uint64_t{1} << (middle - begin)) - 1);
    const std::size_t in_lower = count_bits(lower);
    if (below + in_lower >= count) {
      end = middle;
    } else {
      below += in_lower;
      begin = middle;
    }
  }
  // Bit `begin` is the count-th set bit.
  return bits & ((std::uint64_t{2} << begin) - 1);
}

}  // namespace talvo::clientd
