/*
 * Holds text helpers for the configuration reader. parse_integer_literal reads a literal into a
 * WideInteger whose magnitude is dropped on overflow past 128 bits, so callers can still tell a
 * well-formed but too large number from a malformed one; the fits_ predicates then choose the
 * target type. stray_non_ascii walks the text, skipping comments and strings, and float_text
 * rewrites fmt's shortest form without an exponent.
 */
#include "config/config_file_text.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace talvo::clientd::config_text {

using talvo::protocol::U128;

std::string WideInteger::decimal() const { return (negative ? "-" : "") + talvo::protocol::format_u128(*magnitude); }

bool WideInteger::fits_u64() const {
  // An absent magnitude means overflow past 128 bits, so such a value fits nothing.
  return !negative && magnitude && *magnitude <= std::numeric_limits<std::uint64_t>::max();
}

bool WideInteger::fits_i128() const {
  if (!magnitude) return false;
  // This is 2^127: a negative magnitude may equal it (the i128 minimum), while a positive one must
  // stay below it.
  U128 limit = U128{1} << 127;
  return negative ? *magnitude <= limit : *magnitude < limit;
}

bool is_literal_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_' || c == 'x' ||
         c == 'o' || c == '+' || c == '-';
}

// Reads a TOML integer literal (decimal with optional sign, or 0x / 0o / 0b) of any size.
std::optional<WideInteger> parse_integer_literal(std::string_view text) {
  WideInteger out;
  unsigned base = 10;
  // A sign rules out a prefix, so "-0x1" stays in base 10 and is rejected below as a decimal with
  // a leading zero.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // Decimal leading zeros are rejected, while the single digit "0" (or "+0") passes.
  if (base == 10 && text.size() > 1 && text[0] == '0') return std::nullopt;
  U128 value = 0;
  bool overflow = false;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      // Together with the checks on both ends, rejecting a doubled underscore keeps each "_"
      // between two digits.
      if (previous == '_') return std::nullopt;
      previous = c;
      continue;
    }
    unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                            : 99;
    if (digit >= base) return std::nullopt;
    auto scaled = talvo::protocol::checked_mul(value, base);
    auto next = scaled ? talvo::protocol::checked_add(*scaled, digit) : std::nullopt;
    // Overflow does not stop the loop: the remaining characters are still checked, so a long but
    // valid literal such as 2^128 in decimal yields a WideInteger without a magnitude.
    if (!next)
      overflow = true;
    else
      value = *next;
    previous = c;
  }
  if (!overflow) out.magnitude = value;
  return out;
}

std::string strip_underscores(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

std::optional<std::size_t> stray_non_ascii(std::string_view text) {
  std::size_t i = 0;
  // True when the next three bytes are the quote repeated, the opener or closer of a multi-line
  // string.
  auto closes = [&](char quote) { return text.substr(i, 3) == std::string(3, quote); };
  while (i < text.size()) {
    char c = text[i];
    // Only bytes outside strings and comments reach this check, since those are skipped whole
    // below.
    if (static_cast<unsigned char>(c) >= 0x80) return i;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      bool multi_line = closes(c);
      i += multi_line ? 3 : 1;
      while (i < text.size()) {
        // In basic strings a backslash skips the next byte, so an escaped quote does not close the
        // string; literal strings have no escapes.
        if (c == '"' && text[i] == '\\') {
          i += 2;
        } else if (multi_line && closes(c)) {
          i += 3;
          // Up to two more quotes right after a closing delimiter are consumed as string content,
          // so they are not read as the start of a new string.
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == c; ++extra) ++i;
          break;
        } else if (!multi_line && (text[i] == c || text[i] == '\n')) {
          ++i;
          break;
        } else {
          ++i;
        }
      }
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string shortest = fmt::format("{}", value);
  std::string sign;
  // The sign is set aside so that the digit arithmetic below works on the magnitude only.
  if (shortest[0] == '-') sign = "-", shortest.erase(0, 1);
  int exponent = 0;
  if (std::size_t e = shortest.find('e'); e != std::string::npos) {
    exponent = std::stoi(shortest.substr(e + 1));
    shortest.resize(e);
  }
  std::size_t point = shortest.find('.');
  std::string digits = shortest;
  long whole = static_cast<long>(point == std::string::npos ? shortest.size() : point);
  if (point != std::string::npos) digits.erase(point, 1);
  // Here at is the position of the decimal point within digits; for example "1.5e-7" gives digits
  // "15", whole 1 and exponent -7, so at is -6 and out is "0.00000015".
  long at = whole + exponent;
  std::string out;
  if (at <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-at), '0') + digits;
  } else if (static_cast<std::size_t>(at) >= digits.size()) {
    // For example "1e20" gives digits "1" and at 21, so twenty zeros and ".0" follow; "5" gives
    // "5.0".
    out = digits + std::string(static_cast<std::size_t>(at) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(at)) + "." + digits.substr(static_cast<std::size_t>(at));
  }
  return sign + out;
}

}  // namespace talvo::clientd::config_text
