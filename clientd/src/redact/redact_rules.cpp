// The acceptance rules of the built-in detectors and their helpers.
#include "redact/redact_ascii_masks.h"
#include "redact/redact_chars.h"
#include "redact/redact_detectors.h"

#include <algorithm>
#include <array>
#include <bit>

namespace talvo::clientd {

namespace {

constexpr std::size_t kIpv6Groups = 8;
constexpr std::size_t kIpv6MinHexDigits = 4;
// Six groups of four hex digits, six ':' and a dotted IPv4 address of 15 bytes.
constexpr std::size_t kIpv6MaxBytes = 45;
constexpr std::size_t kIpv4MaxBytes = 15;
constexpr std::size_t kCardMinDigits = 13;
constexpr std::size_t kCardMaxDigits = 19;
constexpr std::size_t kPhoneMinDigits = 7;
constexpr std::size_t kPhoneMaxDigits = 15;
constexpr std::uint8_t kLoopbackFirstOctet = 127;
constexpr char32_t kPoundSign = 0x00A3;
constexpr char32_t kEuroSign = 0x20AC;

std::string_view match_text(std::string_view text, std::size_t start, std::size_t end) {
  return text.substr(start, end - start);
}

bool all_ascii_digits(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); });
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view separators, bool keep_empty) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && separators.find(text[i]) == std::string_view::npos) continue;
    if (keep_empty || i > begin) pieces.push_back(text.substr(begin, i - begin));
    begin = i + 1;
  }
  return pieces;
}

// One to four hex digits.
std::optional<std::uint16_t> parse_hex_group(std::string_view group) {
  if (group.empty() || group.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : group) {
    auto u = static_cast<unsigned char>(c);
    if (!is_ascii_hex_digit(u)) return std::nullopt;
    unsigned digit = is_ascii_digit(u) ? u - '0' : (u | 0x20) - 'a' + 10;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// The groups of one side of "::" (or of a whole address without it); a dotted IPv4 address may
// only end the right side and fills two groups.
std::optional<std::vector<std::uint16_t>> parse_ipv6_side(std::string_view side, bool dotted_allowed) {
  std::vector<std::uint16_t> groups;
  if (side.empty()) return groups;
  auto pieces = split_on(side, ":", true);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (dotted_allowed && i + 1 == pieces.size() && pieces[i].find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(pieces[i]);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      continue;
    }
    auto group = parse_hex_group(pieces[i]);
    if (!group) return std::nullopt;
    groups.push_back(*group);
  }
  return groups;
}

}  // namespace

std::vector<std::uint8_t> collect_digits(std::string_view match) {
  std::vector<std::uint8_t> digits;
  for (char c : match) {
    if (is_ascii_digit(static_cast<unsigned char>(c))) digits.push_back(static_cast<std::uint8_t>(c - '0'));
  }
  return digits;
}

std::vector<std::string_view> split_on_dots(std::string_view match) { return split_on(match, ".", true); }

std::vector<std::string_view> split_phone_groups(std::string_view match) { return split_on(match, " -.", false); }

std::vector<std::size_t> group_lengths(const std::vector<std::string_view>& pieces) {
  std::vector<std::size_t> lengths;
  lengths.reserve(pieces.size());
  for (auto piece : pieces) lengths.push_back(piece.size());
  return lengths;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  if (text.size() > kIpv4MaxBytes) return std::nullopt;
  auto pieces = split_on_dots(text);
  if (pieces.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto piece = pieces[i];
    if (piece.empty() || piece.size() > 3 || !all_ascii_digits(piece)) return std::nullopt;
    if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : piece) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
  }
  return octets;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto groups = parse_ipv6_side(text, true);
    if (!groups || groups->size() != kIpv6Groups) return std::nullopt;
    std::copy(groups->begin(), groups->end(), address.begin());
    return address;
  }
  std::string_view head = text.substr(0, gap);
  std::string_view tail = text.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return std::nullopt;
  auto left = parse_ipv6_side(head, false);
  auto right = parse_ipv6_side(tail, true);
  // "::" stands for at least one group of zeros.
  if (!left || !right || left->size() + right->size() >= kIpv6Groups) return std::nullopt;
  std::copy(left->begin(), left->end(), address.begin());
  std::copy(right->begin(), right->end(), address.end() - static_cast<std::ptrdiff_t>(right->size()));
  return address;
}

bool accept_email(std::string_view, std::size_t, std::size_t) { return true; }

bool accept_ipv6(std::string_view text, std::size_t start, std::size_t end) {
  if (auto before = char_before(text, start)) {
    char32_t c = before->value;
    if (is_alphanumeric(c) || c == ':' || c == '_') return false;
  }
  if (auto after = char_at(text, end)) {
    if (is_alphanumeric(after->value) || after->value == '_') return false;
  }
  std::string_view match = match_text(text, start, end);
  // No longer text parses (the IPv6 pattern's matches can be as long as the text).
  if (match.size() > kIpv6MaxBytes) return false;
  auto hex_digits = std::count_if(match.begin(), match.end(),
                                  [](char c) { return is_ascii_hex_digit(static_cast<unsigned char>(c)); });
  if (static_cast<std::size_t>(hex_digits) < kIpv6MinHexDigits) return false;
  auto address = parse_ipv6(match);
  if (!address) return false;
  bool high_zero = std::all_of(address->begin(), address->end() - 1, [](std::uint16_t g) { return g == 0; });
  // The unspecified address and the loopback address.
  return !(high_zero && address->back() <= 1);
}

bool accept_ipv4(std::string_view text, std::size_t start, std::size_t end) {
  if (auto before = char_before(text, start)) {
    if (is_ascii_digit(before->value) || before->value == '.') return false;
  }
  auto [after, second] = char_pair_at(text, end);
  if (after == U'.' && second && is_ascii_digit(*second)) return false;
  auto address = parse_ipv4(match_text(text, start, end));
  if (!address) return false;
  if ((*address)[0] == kLoopbackFirstOctet) return false;
  return !std::all_of(address->begin(), address->end(), [](std::uint8_t o) { return o == 0; });
}

namespace {

// Luhn over the ASCII digits of a match, read from the rightmost one (position 0): every digit at
// an odd position is doubled, and 9 is taken off a doubled value above 9.
bool luhn_accepts(std::string_view match) {
  std::size_t digits = 0;
  unsigned sum = 0;
  for (std::size_t i = match.size(); i-- > 0;) {
    const unsigned byte_value = static_cast<unsigned char>(match[i]) - unsigned{'0'};
    if (byte_value >= 10) continue;
    unsigned digit = byte_value;
    if (digits % 2 == 1) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
    if (++digits > kCardMaxDigits) return false;
  }
  return digits >= kCardMinDigits && sum % 10 == 0;
}

}  // namespace

// A digit is doubled when an odd number of digits follow it. Every card candidate passes here,
// so the sum is taken 16 bytes at a time and no branch depends on where the separators fall.
bool accept_card_digits(const unsigned char* match, std::size_t length, std::uint64_t digits) {
  const std::size_t count = count_bits(digits);
  if (count < kCardMinDigits || count > kCardMaxDigits) return false;
  std::uint64_t parity = digits;  // bit i: parity of the digits at i and after it
  for (unsigned shift = 1; shift < 64; shift *= 2) parity ^= parity >> shift;
  return luhn_sum(match, length, digits, digits & (parity >> 1)) % 10 == 0;
}

bool accept_card(std::string_view text, std::size_t start, std::size_t end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + start;
  const std::size_t length = end - start;
  // Card matches take at most 37 bytes of ASCII: three blocks, unless digits beyond ASCII stretch them.
  if (length <= 48 && text.size() - start >= 48) {
    return accept_card_digits(bytes, length, ascii_masks<3>(bytes).digit & ((std::uint64_t{1} << length) - 1));
  }
  if (length <= kMaskBytes && text.size() - start >= kMaskBytes) {
    const std::uint64_t in_match = length == kMaskBytes ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
    return accept_card_digits(bytes, length, ascii_masks(bytes).digit & in_match);
  }
  return luhn_accepts(match_text(text, start, end));
}

namespace {

bool phone_refuses_before(char32_t c) {
  if (is_alphanumeric(c)) return true;
  switch (c) {
    case '_':
    case '#':
    case '$':
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '@':
    case '[':
    case kPoundSign:
    case kEuroSign: return true;
    default: return false;
  }
}

// Three groups of digits shaped like a date: 4, 1-2, 1-2 or 1-2, 1-2, 4.
bool looks_like_date(std::string_view match) {
  auto groups = split_phone_groups(match);
  if (groups.size() != 3 || !std::all_of(groups.begin(), groups.end(), all_ascii_digits)) return false;
  auto lengths = group_lengths(groups);
  auto short_group = [](std::size_t n) { return n == 1 || n == 2; };
  return (lengths[0] == 4 && short_group(lengths[1]) && short_group(lengths[2])) ||
         (short_group(lengths[0]) && short_group(lengths[1]) && lengths[2] == 4);
}

// The ASCII digits of a match, counted up to just past `limit`: a phone match can span a whole
// run of digits and separators, so they go 64 bytes at a time and the count stops early.
std::size_t ascii_digits_up_to(std::string_view match, std::size_t limit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(match.data());
  std::size_t digits = 0;
  std::size_t at = 0;
  for (; match.size() - at >= kMaskBytes && digits <= limit; at += kMaskBytes)
    digits += count_bits(ascii_masks(bytes + at).digit);
  for (; at < match.size() && digits <= limit; ++at) digits += is_ascii_digit(bytes[at]) ? 1 : 0;
  return digits;
}

}  // namespace

bool accept_phone(std::string_view text, std::size_t start, std::size_t end) {
  std::string_view match = match_text(text, start, end);
  const std::size_t digits = ascii_digits_up_to(match, kPhoneMaxDigits);
  if (digits < kPhoneMinDigits || digits > kPhoneMaxDigits) return false;
  if (auto before = char_before(text, start)) {
    if (phone_refuses_before(before->value)) return false;
  }
  auto [after, second] = char_pair_at(text, end);
  if (after) {
    if (is_alphanumeric(*after) || *after == '/' || *after == '_') return false;
    if ((*after == '-' || *after == '.' || *after == ':') && second && is_ascii_digit(*second)) return false;
  }
  const bool international = !match.empty() && match[0] == '+';
  if (!international && match.find_first_of(" (-.") == std::string_view::npos) return false;
  auto opening = std::count(match.begin(), match.end(), '(');
  auto closing = std::count(match.begin(), match.end(), ')');
  if (opening > 1 || closing != opening) return false;
  if (!international && match.find('.') != std::string_view::npos) {
    auto pieces = split_on_dots(match);
    if (pieces.size() != 3 || !std::all_of(pieces.begin(), pieces.end(), all_ascii_digits)) return false;
    if (group_lengths(pieces) != std::vector<std::size_t>{3, 3, 4}) return false;
  }
  return !looks_like_date(match);
}

}  // namespace talvo::clientd
