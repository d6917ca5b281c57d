#include <talvo/protocol/keccak.h>
#include <talvo/protocol/sub_account.h>

#include <algorithm>
#include <array>

namespace talvo::protocol {

Address derive_sub_account(const Address& master, const Hash32& public_key) {
  // The master as a 32-byte ABI word (left-padded), then the key: what the vault hashes on chain.
  std::array<std::uint8_t, 64> encoded{};
  std::copy(master.begin(), master.end(), encoded.begin() + 12);
  std::copy(public_key.begin(), public_key.end(), encoded.begin() + 32);
  Hash32 digest = keccak256(encoded);
  Address out{};
  std::copy(digest.end() - 20, digest.end(), out.begin());
  return out;
}

}  // namespace talvo::protocol
