#include <talvo/protocol/amount.h>

#include <algorithm>

namespace talvo::protocol {

std::string_view decimal_error_message(DecimalError error) {
  switch (error) {
    case DecimalError::Empty: return "cannot parse integer from empty string";
    case DecimalError::InvalidDigit: return "invalid digit found in string";
    case DecimalError::Overflow: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

namespace {

template <class Unsigned>
talvo::expected<Unsigned, DecimalError> parse_unsigned(std::string_view text) {
  if (text.empty()) return talvo::unexpected(DecimalError::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return talvo::unexpected(DecimalError::InvalidDigit);
  constexpr Unsigned max = ~Unsigned{0};
  Unsigned value = 0;
  // Digits are taken in order and the first fault decides, as the gateway's own reader does.
  for (char c : text) {
    if (c < '0' || c > '9') return talvo::unexpected(DecimalError::InvalidDigit);
    auto digit = static_cast<Unsigned>(c - '0');
    if (value > (max - digit) / 10) return talvo::unexpected(DecimalError::Overflow);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

talvo::expected<U128, DecimalError> parse_u128_decimal(std::string_view text) { return parse_unsigned<U128>(text); }

talvo::expected<std::uint64_t, DecimalError> parse_u64_decimal(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

std::string format_u128(U128 value) {
  if (value == 0) return "0";
  char digits[40];
  int n = 0;
  while (value != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string out(digits, digits + n);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace talvo::protocol
