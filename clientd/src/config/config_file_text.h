// Text-level pieces of the configuration reader that need no TOML parser: integer literals of
// any size, the check for stray non-ASCII characters, and floats written out in full.
#pragma once

#include <talvo/protocol/amount.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::clientd::config_text {

// An integer literal, whatever its size.
struct WideInteger {
  bool negative = false;
  std::optional<talvo::protocol::U128> magnitude;  // nothing beyond 2^128 - 1

  // The value in decimal with its sign; only when magnitude is present.
  std::string decimal() const;
  bool fits_u64() const;
  bool fits_i128() const;
  bool fits_u128() const { return !negative && magnitude.has_value(); }
};

// The characters an integer literal can hold (digits, hex digits, "_", prefix letters, signs).
bool is_literal_char(char c);

// Reads a TOML integer literal (decimal with an optional sign, or 0x / 0o / 0b digits, "_"
// only between digits); nothing when `text` is not one.
std::optional<WideInteger> parse_integer_literal(std::string_view text);

std::string strip_underscores(std::string_view text);

// The offset of the first byte outside ASCII that stands outside every string and comment:
// TOML 1.1.0 allows such characters nowhere else (toml++'s unreleased mode would take them in
// bare keys).
std::optional<std::size_t> stray_non_ascii(std::string_view text);

// A float as Rust's Display writes it: every digit in plain decimal, ".0" when integral,
// "NaN", "inf", "-inf".
std::string float_text(double value);

}  // namespace talvo::clientd::config_text
