#include "redact/redact_chars.h"

#include "redact/redact_unicode.h"

#include <optional>
#include <utility>

namespace talvo::clientd {

namespace {

constexpr std::size_t kMaxUtf8Length = 4;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The classes, read off PCRE2's tables on first use. The word class is the one that the engine
// forms of "\b" spell out, so the direct matchers and the patterns agree on every character.
struct CharacterTables {
  CodePointSet alphanumeric;
  CodePointSet decimal_digit;
  CodePointSet word;
  std::array<bool, 256> decimal_digit_leads{};
  std::array<std::uint8_t, 32> two_byte_digits{};
};

// The code points whose UTF-8 form begins with `lead`: [first, end), or nothing for bytes that
// begin no character.
std::pair<char32_t, char32_t> lead_range(unsigned lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {(lead & 0x1F) << 6, ((lead & 0x1F) + 1) << 6};
  if (lead >= 0xE0 && lead <= 0xEF) return {(lead & 0x0F) << 12, ((lead & 0x0F) + 1) << 12};
  if (lead >= 0xF0 && lead <= 0xF4) return {(lead & 0x07) << 18, ((lead & 0x07) + 1) << 18};
  return {0, 0};
}

// The continuation byte of the first of ten consecutive decimal digits that begin with the
// two-byte lead `lead`, when those are all its digits; 0 when it has none; kIrregularDigits when
// its digits are otherwise.
std::uint8_t two_byte_digit_block(const CharacterTables& t, unsigned lead) {
  const char32_t first = (lead & 0x1F) << 6;
  std::optional<char32_t> block;
  std::size_t digits = 0;
  for (char32_t c = first; c < first + 64; ++c) {
    if (!t.decimal_digit.contains(c)) continue;
    if (!block) block = c;
    ++digits;
  }
  if (!block) return 0;
  bool regular = digits == 10 && (*block & 0x3F) + 10 <= 64;
  for (char32_t c = *block; regular && c < *block + 10; ++c) regular = t.decimal_digit.contains(c);
  return regular ? static_cast<std::uint8_t>(0x80 | (*block & 0x3F)) : kIrregularDigits;
}

CharacterTables build_tables() {
  auto sets = CodePointSet::from_classes({R"([\p{Alphabetic}\p{Nd}\p{Nl}\p{No}])", R"([\p{Nd}])", kWordClass});
  CharacterTables built{std::move(sets[0]), std::move(sets[1]), std::move(sets[2]), {}};
  for (unsigned lead = 0x80; lead < 0x100; ++lead) {
    auto [first, end] = lead_range(lead);
    built.decimal_digit_leads[lead] = first < end && built.decimal_digit.any_in(first, end);
  }
  for (unsigned lead = 0xC2; lead < 0xE0; ++lead)
    built.two_byte_digits[lead & 0x1F] = two_byte_digit_block(built, lead);
  return built;
}

const CharacterTables& tables() {
  static const CharacterTables built = build_tables();
  return built;
}

}  // namespace

std::optional<DecodedChar> char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  return decode_char(text, offset);
}

std::optional<DecodedChar> char_before(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset > text.size()) return std::nullopt;
  for (std::size_t size = 1; size <= kMaxUtf8Length && size <= offset; ++size) {
    auto b = static_cast<unsigned char>(text[offset - size]);
    if (is_continuation(b)) continue;
    auto decoded = decode_char(text.substr(0, offset), offset - size);
    if (decoded.size == size) return decoded;
    break;
  }
  return DecodedChar{kReplacementCharacter, 1};
}

std::pair<std::optional<char32_t>, std::optional<char32_t>> char_pair_at(std::string_view text, std::size_t offset) {
  std::pair<std::optional<char32_t>, std::optional<char32_t>> pair;
  auto first = char_at(text, offset);
  if (!first) return pair;
  pair.first = first->value;
  if (auto second = char_at(text, offset + first->size)) pair.second = second->value;
  return pair;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return tables().alphanumeric.contains(c);
}

const std::array<bool, 256>& decimal_digit_leads() { return tables().decimal_digit_leads; }

const std::array<std::uint8_t, 32>& two_byte_digit_blocks() { return tables().two_byte_digits; }

bool is_decimal_digit_beyond_ascii(char32_t c) { return tables().decimal_digit.contains(c); }

bool is_word_char_beyond_ascii(char32_t c) { return tables().word.contains(c); }

}  // namespace talvo::clientd
