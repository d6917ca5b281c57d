// The hex codec of 20-byte addresses in the configuration and on the command line.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/types.h>

#include <string>
#include <string_view>

namespace talvo::clientd {

// Decodes an address: an odd number of characters (prefix included) is refused first, then an
// optional "0x" or "0X" is dropped and exactly 40 hex digits of either case must remain. Fails
// with "odd number of digits", "invalid string length" or "invalid character 'c' at position
// n" (n counted in bytes from after the prefix). The caller trims white space.
talvo::expected<talvo::protocol::Address, std::string> decode_address_hex(std::string_view text);

}  // namespace talvo::clientd
