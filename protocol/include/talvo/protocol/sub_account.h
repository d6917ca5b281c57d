// The sub-account: the on-chain account that a session key spends from under a master owner. The
// daemon derives it to sign its requests; the gateway derives it to know whose key signed them.
#pragma once

#include <talvo/protocol/types.h>

namespace talvo::protocol {

// The last 20 bytes of Keccak-256 over 12 zero bytes, the master and the session public key.
Address derive_sub_account(const Address& master, const Hash32& public_key);

}  // namespace talvo::protocol
