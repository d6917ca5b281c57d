// Text from bytes that arrive from the gateway, where a bad byte must not cost the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace talvo::protocol::detail {

// Appends the bytes as text, replacing each maximal ill-formed subsequence by one U+FFFD (the
// Unicode "substitution of maximal subparts" practice).
void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace talvo::protocol::detail
