/*
 * Reads and writes Wei amounts carried in HTTP header fields. A value is parsed only when every
 * byte is a tab or printable ASCII, and an amount is written back in Wei's own text form.
 */
#include "chat/header_amount.h"

namespace talvo::clientd {

namespace {

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::optional<protocol::Wei> header_u128(const http::Fields& fields, std::string_view name) {
  const auto value = http::find_field(fields, name);
  if (!value || !is_header_text(*value)) return std::nullopt;
  auto amount = protocol::Wei::parse(*value);
  if (!amount) return std::nullopt;
  return *amount;
}

std::string u128_header_value(protocol::Wei amount) { return amount.to_string(); }

}  // namespace talvo::clientd
