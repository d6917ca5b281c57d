// The wording of the records reader's own messages, in one place. They follow serde's, which the
// gateway's tooling uses, so that both sides describe a refused document alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvo::protocol::json_messages {

// How a value found is named in "invalid type" and "invalid value" messages.
std::string string_value(std::string_view text);  // string "a\"b" (Rust's debug form)
std::string unsigned_value(std::uint64_t value);  // integer `5`
std::string negative_value(std::int64_t value);   // integer `-5`
std::string float_value(double value);            // floating point `1.5` (shortest form, as ryu)
std::string bool_value(bool value);               // boolean `true`
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kSequence = "sequence";

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `v`, expected `a` or `b`" ("`a`", "one of `a`, `b`, `c`", "there are no
// variants").
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// Our own limit, which serde has no counterpart of: "the document is longer than {n} bytes".
std::string document_too_long(std::size_t max_bytes);

// Rust's shortest round-trip form of a double as the ryu crate prints it: "1.0", "0.001",
// "1e-7", "1.8446744073709552e19".
std::string shortest_float(double value);

}  // namespace talvo::protocol::json_messages
