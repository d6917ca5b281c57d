#include <talvo/protocol/keccak.h>

#include <nettle/sha3.h>

namespace talvo::protocol {

namespace {

// Keccak-256 absorbs 136 bytes per permutation (1600-bit state, 512-bit capacity).
constexpr std::size_t kRate = 136;

void absorb(sha3_state& state, std::span<const std::uint8_t> block) {
  // State lanes are little-endian 64-bit words.
  for (std::size_t i = 0; i < block.size(); ++i) {
    state.a[i / 8] ^= std::uint64_t{block[i]} << (8 * (i % 8));
  }
}

}  // namespace

Hash32 keccak256(std::span<const std::uint8_t> bytes) {
  sha3_state state{};
  while (bytes.size() >= kRate) {
    absorb(state, bytes.first(kRate));
    sha3_permute(&state);
    bytes = bytes.subspan(kRate);
  }
  std::uint8_t last[kRate] = {};
  std::copy(bytes.begin(), bytes.end(), last);
  last[bytes.size()] ^= 0x01;
  last[kRate - 1] ^= 0x80;
  absorb(state, last);
  sha3_permute(&state);

  Hash32 digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(state.a[i / 8] >> (8 * (i % 8)));
  }
  return digest;
}

}  // namespace talvo::protocol
