// Hex text of bytes and back, as the collateral writes them.
#pragma once

#include <talvo/error.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::dcap {

// Two hex digits per byte, lower case unless `upper`.
std::string encode_hex(std::span<const std::uint8_t> bytes, bool upper = false);

// Hex (either case) to bytes; fails for odd length or a non-hex character.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// The value of one hex digit, or -1.
int hex_digit_value(char c);

}  // namespace talvo::dcap
