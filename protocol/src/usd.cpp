#include <talvo/protocol/types.h>
#include <talvo/protocol/usd.h>

#include <string>

namespace talvo::protocol {

namespace {

constexpr std::size_t kMaxFractionDigits = 6;

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<U128> read_micros(std::string_view text) {
  text = trim_unicode_whitespace(text);
  while (!text.empty() && text.front() == '$') text.remove_prefix(1);

  std::string_view integer = text;
  std::string_view fraction;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    integer = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > kMaxFractionDigits || !all_ascii_digits(fraction)) {
      return std::nullopt;
    }
  }
  // The digit check comes first: the decimal reader alone would also take a leading "+".
  if (integer.empty() || !all_ascii_digits(integer)) return std::nullopt;

  auto dollars = parse_u128_decimal(integer);
  if (!dollars) return std::nullopt;
  U128 micros_of_fraction = 0;
  for (std::size_t i = 0; i < kMaxFractionDigits; ++i) {
    U128 digit = i < fraction.size() ? static_cast<U128>(fraction[i] - '0') : 0;
    micros_of_fraction = micros_of_fraction * 10 + digit;
  }
  auto whole = checked_mul(*dollars, kMicrosPerDollar);
  if (!whole) return std::nullopt;
  return checked_add(*whole, micros_of_fraction);
}

}  // namespace

talvo::expected<MicroUsd, ProtocolError> parse_usd_micros(std::string_view text) {
  if (auto micros = read_micros(text)) return MicroUsd(*micros);
  return talvo::unexpected(ProtocolError::malformed_amount(std::string(text)));
}

}  // namespace talvo::protocol
