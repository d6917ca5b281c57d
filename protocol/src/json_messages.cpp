#include "json_messages.h"

#include <talvo/protocol/text.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace talvo::protocol::json_messages {

std::string string_value(std::string_view text) { return "string " + quote_literal(text); }

std::string unsigned_value(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string negative_value(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string float_value(double value) { return fmt::format("floating point `{}`", shortest_float(value)); }
std::string bool_value(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string document_too_long(std::size_t max_bytes) {
  return fmt::format("the document is longer than {} bytes", max_bytes);
}

std::string shortest_float(double value) {
  // to_chars gives the shortest digits that read back to the same double; ryu lays them out.
  char buffer[64];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(done.ptr - buffer));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // the exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace talvo::protocol::json_messages
