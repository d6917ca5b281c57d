// Unsigned 128-bit amounts: wei, micro-dollars and token prices.
//
// Every amount in the project is an unsigned 128-bit integer. These helpers are the one place
// where such amounts are read from and written as decimal text, and where additions saturate
// instead of wrapping.
#pragma once

#include <talvo/expected.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::protocol {

__extension__ typedef unsigned __int128 U128;

inline constexpr U128 kU128Max = ~U128{0};

// Why a decimal text did not read as an unsigned 128-bit number.
enum class DecimalError {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  Overflow,      // "number too large to fit in target type"
};

// The standard message of a DecimalError (the texts above).
std::string_view decimal_error_message(DecimalError error);

// Reads an unsigned decimal: at most one leading "+", then one or more ASCII digits (leading
// zeros allowed, no length limit apart from the value's bound 2^128 - 1).
// "" is Empty; "+", "-5", " 5", "1.0" are InvalidDigit; 2^128 is Overflow.
talvo::expected<U128, DecimalError> parse_u128_decimal(std::string_view text);

// Same rule for unsigned 64-bit values.
talvo::expected<std::uint64_t, DecimalError> parse_u64_decimal(std::string_view text);

// Decimal text without sign or leading zeros ("0" for zero).
std::string format_u128(U128 value);

constexpr U128 saturating_add(U128 a, U128 b) { return a > kU128Max - b ? kU128Max : a + b; }

constexpr std::optional<U128> checked_add(U128 a, U128 b) {
  if (a > kU128Max - b) return std::nullopt;
  return a + b;
}

constexpr std::optional<U128> checked_mul(U128 a, U128 b) {
  if (a != 0 && b > kU128Max / a) return std::nullopt;
  return a * b;
}

}  // namespace talvo::protocol
