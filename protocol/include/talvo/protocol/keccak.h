// Keccak-256 as Ethereum uses it (the original Keccak padding 0x01, not SHA3-256's 0x06).
#pragma once

#include <talvo/protocol/types.h>

#include <span>

namespace talvo::protocol {

// Keccak-256 of `bytes`; keccak256("") is c5d24601...5d85a470.
Hash32 keccak256(std::span<const std::uint8_t> bytes);

}  // namespace talvo::protocol
