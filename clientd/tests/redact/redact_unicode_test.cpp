// The character tables agree with PCRE2 on every code point: the digit and word classes that the
// direct matchers use, the alphanumeric class of the rules, and the lead bytes that a scan for
// digits may pass over undecoded.
#include "redact/redact_chars.h"
#include "redact/redact_regex.h"

#include <talvo/utf8.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace talvo::clientd {
namespace {

bool engine_matches(const Regex& regex, char32_t c) {
  auto found = regex.find_at(talvo::encode_utf8(c), 0);
  EXPECT_TRUE(found);
  return found && found->has_value();
}

Regex anchored(std::string_view character_class) {
  auto regex = Regex::compile("^" + std::string(character_class) + "$", MatchBudget::Unlimited);
  EXPECT_TRUE(regex) << regex.error().chain_text();
  return *std::move(regex);
}

TEST(CharacterTables, AgreeWithTheEngineOnEveryCodePoint) {
  const Regex digit = anchored(R"(\d)");
  const Regex word = anchored(kWordClass);
  const Regex alphanumeric = anchored(R"([\p{Alphabetic}\p{Nd}\p{Nl}\p{No}])");
  std::array<bool, 256> leads_with_digits{};
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool is_digit = engine_matches(digit, c);
    ASSERT_EQ(is_decimal_digit(c), is_digit) << std::hex << "U+" << static_cast<unsigned>(c);
    ASSERT_EQ(is_word_char(c), engine_matches(word, c)) << std::hex << "U+" << static_cast<unsigned>(c);
    ASSERT_EQ(is_alphanumeric(c), engine_matches(alphanumeric, c)) << std::hex << "U+" << static_cast<unsigned>(c);
    if (is_digit && c >= 0x80) leads_with_digits[static_cast<unsigned char>(talvo::encode_utf8(c)[0])] = true;
  }
  EXPECT_EQ(decimal_digit_leads(), leads_with_digits);
  EXPECT_FALSE(is_decimal_digit(0x110000));
  EXPECT_FALSE(is_word_char(kReplacementCharacter));
}

}  // namespace
}  // namespace talvo::clientd
