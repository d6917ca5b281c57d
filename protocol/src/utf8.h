// UTF-8 checks for bytes that arrive from the gateway.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace talvo::protocol::detail {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Appends the bytes as text, replacing each maximal ill-formed subsequence by one U+FFFD (the
// Unicode "substitution of maximal subparts" practice).
void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace talvo::protocol::detail
