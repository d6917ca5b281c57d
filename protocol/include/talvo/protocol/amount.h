// Unsigned 128-bit amounts: wei, micro-dollars and token prices.
//
// Every amount in the project is an unsigned 128-bit integer. This header is the one place where
// such amounts are read from and written as decimal text, and where additions saturate instead
// of wrapping. Wei and micro-dollars are distinct types (Wei, MicroUsd), so that one can never be
// passed where the other is meant; token counts are plain std::uint64_t.
#pragma once

#include <talvo/expected.h>

#include <cstdint>
#include <compare>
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

constexpr std::optional<U128> checked_sub(U128 a, U128 b) {
  if (b > a) return std::nullopt;
  return a - b;
}

// An amount in one unit (the tag). Arithmetic is only between amounts of the same unit, or with a
// plain factor; every sum either saturates or is checked.
template <class Unit>
class Amount {
 public:
  constexpr Amount() = default;
  constexpr explicit Amount(U128 value) : value_(value) {}

  static constexpr Amount max() { return Amount(kU128Max); }

  constexpr U128 value() const { return value_; }
  constexpr bool is_zero() const { return value_ == 0; }

  constexpr Amount saturating_add(Amount other) const {
    return Amount(talvo::protocol::saturating_add(value_, other.value_));
  }
  constexpr std::optional<Amount> checked_add(Amount other) const {
    return lift(talvo::protocol::checked_add(value_, other.value_));
  }
  constexpr std::optional<Amount> checked_sub(Amount other) const {
    return lift(talvo::protocol::checked_sub(value_, other.value_));
  }
  // The amount less `other`, or zero when `other` is larger.
  constexpr Amount saturating_sub(Amount other) const {
    return Amount(other.value_ > value_ ? 0 : value_ - other.value_);
  }
  constexpr std::optional<Amount> checked_mul(U128 factor) const {
    return lift(talvo::protocol::checked_mul(value_, factor));
  }

  // Decimal text without sign or leading zeros.
  std::string to_string() const { return format_u128(value_); }
  // parse_u128_decimal's rule.
  static talvo::expected<Amount, DecimalError> parse(std::string_view text) {
    auto value = parse_u128_decimal(text);
    if (!value) return talvo::unexpected(value.error());
    return Amount(*value);
  }

  friend constexpr auto operator<=>(const Amount&, const Amount&) = default;

 private:
  static constexpr std::optional<Amount> lift(std::optional<U128> value) {
    if (!value) return std::nullopt;
    return Amount(*value);
  }

  U128 value_ = 0;
};

struct WeiUnit {};
struct MicroUsdUnit {};

// Wei: the gateway's charges, the ledger's totals, receipts.
using Wei = Amount<WeiUnit>;
// Micro-dollars: caps, spend, prices (per million tokens) and the ETH rate (per ETH).
using MicroUsd = Amount<MicroUsdUnit>;

}  // namespace talvo::protocol
