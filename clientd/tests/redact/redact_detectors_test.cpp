#include "redact/redact.h"
#include "redact/redact_chars.h"
#include "redact/redact_detectors.h"

#include <gtest/gtest.h>
#include <talvo/testing/text.h>

#include <string>

namespace talvo::clientd {
namespace {

struct Case {
  const char* input;
  const char* output;
  std::uint64_t count;
};

// Each case as it stands, and followed by 64 blanks, where the matchers and rules read whole
// 64-byte blocks instead of single characters.
template <std::size_t N>
void expect_cases(const Case (&cases)[N]) {
  const Redactor redactor;
  const std::string blanks(64, ' ');
  for (const auto& c : cases) {
    for (const std::string& tail : {std::string(), blanks}) {
      auto redacted = redact_text(redactor, c.input + tail);
      ASSERT_TRUE(redacted) << c.input << ": " << redacted.error().chain_text();
      EXPECT_EQ(redacted->text, c.output + tail) << "input: " << c.input << " with " << tail.size() << " blanks";
      EXPECT_EQ(redacted->count, c.count) << "input: " << c.input << " with " << tail.size() << " blanks";
    }
  }
}

TEST(BuiltinDetectors, Email) {
  const Case cases[] = {
      {"mail john.doe@example.com now", "mail [email] now", 1},
      {"x@sub.example.co.uk", "[email]", 1},
      {"USER+tag@Example.COM", "[email]", 1},
      {"a@b.c", "a@b.c", 0},
      {"a@example.com, b@example.org", "[email], [email]", 2},
      // A label followed by digits is no top-level label: the address ends one label earlier.
      {"x@a.bc.d1", "[email].d1", 1},
      {"x@localhost", "x@localhost", 0},
      // No word boundary between a letter outside ASCII and the local part.
      {"\xC3\xA9john@example.com", "\xC3\xA9john@example.com", 0},
      {"\xC3\xA9 john@example.com", "\xC3\xA9 [email]", 1},
  };
  expect_cases(cases);
}

TEST(BuiltinDetectors, Ipv6) {
  const Case cases[] = {
      {"fe80::1", "[ip]", 1},
      {"2001:db8::1", "[ip]", 1},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "[ip]", 1},
      {"::1", "::1", 0},
      {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", 0},
      {"::", "::", 0},
      {"12:30:45", "12:30:45", 0},
      {"::ffff:10.1.2.3", "[ip]", 1},
      {"fe80::1%eth0", "[ip]%eth0", 1},
      {"[2001:db8::1]:8080", "[[ip]]:8080", 1},
      {"2001:db8::1x", "2001:db8::1x", 0},
      {"x2001:db8::1", "x2001:db8::1", 0},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9", 0},
      {"1::2::3", "1::2::3", 0},
      {"12345::1", "12345::1", 0},
      // Too few hex digits for IPv6; the IPv4 pass then takes the dotted part.
      {"1.2.3.4::1", "[ip]::1", 1},
  };
  expect_cases(cases);
}

TEST(BuiltinDetectors, Ipv4) {
  const Case cases[] = {
      {"host 10.1.2.3 up", "host [ip] up", 1},
      {"10.1.2.3.", "[ip].", 1},
      {"127.0.0.1", "127.0.0.1", 0},
      {"0.0.0.0", "0.0.0.0", 0},
      {"1.2.3.4.5", "1.2.3.4.5", 0},
      {".1.2.3.4", ".1.2.3.4", 0},
      {"256.1.1.1", "256.1.1.1", 0},
      // No word boundary before a letter outside ASCII.
      {"10.1.2.3\xC3\xA9", "10.1.2.3\xC3\xA9", 0},
      {"10.1.2.3 and 192.168.0.10", "[ip] and [ip]", 2},
  };
  expect_cases(cases);
}

// The IPv4 search jumps to a dot far ahead and looks for runs in windows where dots are dense:
// an address behind a long stretch without dots, or behind many dots, at every offset around
// the end of a window.
TEST(BuiltinDetectors, Ipv4AfterLongStretches) {
  const Redactor redactor;
  auto repeat = [](std::string_view unit, std::size_t times) {
    return talvo::testing::repeat_to(unit, unit.size() * times);
  };
  for (std::size_t times = 2040; times <= 2050; ++times) {
    for (const std::string& prefix : {repeat("a.", times), repeat("ab", times), repeat("1.", times) + "x"}) {
      const std::string text = prefix + " 10.1.2.3 " + repeat("a.", 100);
      auto redacted = redact_text(redactor, text);
      ASSERT_TRUE(redacted);
      EXPECT_EQ(redacted->text, prefix + " [ip] " + repeat("a.", 100)) << prefix.size();
      EXPECT_EQ(redacted->count, 1u) << prefix.size();
    }
  }
}

TEST(BuiltinDetectors, Card) {
  const Case cases[] = {
      {"1234 5678 9012 3452", "[card]", 1},
      {"1234-5678-9012-3452", "[card]", 1},
      {"1234567890123452", "[card]", 1},
      {"0000000000000000", "[card]", 1},
      {"card 4111 1111 1111 1111.", "card [card].", 1},
      // Fails the Luhn check, and has too many digits for a phone number.
      {"1234 5678 9012 3456", "1234 5678 9012 3456", 0},
      // Arabic-Indic digits match the pattern but hold no ASCII digit.
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3",
       "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3", 0},
  };
  expect_cases(cases);
}

TEST(BuiltinDetectors, Phone) {
  const Case cases[] = {
      {"+1 555 123 4567", "[phone]", 1},
      {"(555) 123-4567", "[phone]", 1},
      {"555.123.4567", "[phone]", 1},
      {"+15551234567", "[phone]", 1},
      {"5551234567", "5551234567", 0},
      {"55.512.34567", "55.512.34567", 0},
      {"2024-01-15", "2024-01-15", 0},
      {"15 01 2024", "15 01 2024", 0},
      {"(555 123 4567", "(555 123 4567", 0},
      {"#555 123 4567", "#555 123 4567", 0},
      {"$555 123 4567", "$555 123 4567", 0},
      {"=555 123 4567", "=555 123 4567", 0},
      {"/555 123 4567", "/555 123 4567", 0},
      {"-555 123 4567", "-555 123 4567", 0},
      {":555 123 4567", ":555 123 4567", 0},
      {"[555 123 4567", "[555 123 4567", 0},
      {"\xC2\xA3"
       "555 123 4567",
       "\xC2\xA3"
       "555 123 4567",
       0},
      {"\xE2\x82\xAC"
       "555 123 4567",
       "\xE2\x82\xAC"
       "555 123 4567",
       0},
      {"555 123 4567:1", "555 123 4567:1", 0},
      {"555 123 4567/8", "555 123 4567/8", 0},
      {"555 123 4567_", "555 123 4567_", 0},
      {"555 123 4567.9", "555 123 4567.9", 0},
      {"555 123 4567.", "[phone].", 1},
      {"555 123 4567-8", "[phone]", 1},
      {"call 555 123 4567 or +44 20 7946 0958", "call [phone] or [phone]", 2},
      // Fullwidth and Arabic-Indic digits match the pattern but hold no ASCII digit.
      {"\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95 \xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93 "
       "\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97",
       "\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95 \xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93 "
       "\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97",
       0},
      {"\xD9\xA5\xD9\xA5\xD9\xA5 \xD9\xA1\xD9\xA2\xD9\xA3 \xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7",
       "\xD9\xA5\xD9\xA5\xD9\xA5 \xD9\xA1\xD9\xA2\xD9\xA3 \xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7", 0},
  };
  expect_cases(cases);
}

TEST(BuiltinDetectors, TextWithoutMatchesIsUnchanged) {
  const Case cases[] = {
      {"", "", 0},
      {"Nothing personal here, just words.", "Nothing personal here, just words.", 0},
      {"version 1.2.3 at 12:30", "version 1.2.3 at 12:30", 0},
  };
  expect_cases(cases);
}

TEST(BuiltinDetectors, LaterDetectorsReadEarlierOutput) {
  // The e-mail pass runs first, so the IPv4 address inside the domain is never seen as one.
  const Case cases[] = {
      {"root@10.1.2.3.example.com and 10.1.2.3", "[email] and [ip]", 2},
      {"mail a@example.com from 10.0.0.7 or +1 555 123 4567", "mail [email] from [ip] or [phone]", 3},
  };
  expect_cases(cases);
}

TEST(RedactHelpers, SplitAndCount) {
  EXPECT_EQ(collect_digits("+1 (55)5-0"), (std::vector<std::uint8_t>{1, 5, 5, 5, 0}));
  EXPECT_EQ(split_on_dots(".12..3."), (std::vector<std::string_view>{"", "12", "", "3", ""}));
  EXPECT_EQ(split_phone_groups(" 12--3.4 "), (std::vector<std::string_view>{"12", "3", "4"}));
  EXPECT_EQ(group_lengths({"123", "", "4567"}), (std::vector<std::size_t>{3, 0, 4}));
}

TEST(RedactHelpers, ParsesIpv6TextForms) {
  EXPECT_EQ(parse_ipv6("1:2:3:4:5:6:7:8"), (std::array<std::uint16_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(parse_ipv6("1::"), (std::array<std::uint16_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_ipv6("::1.2.3.4"), (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}));
  EXPECT_EQ(parse_ipv6("1:2:3:4:5:6:1.2.3.4"), (std::array<std::uint16_t, 8>{1, 2, 3, 4, 5, 6, 0x0102, 0x0304}));
  for (const char* bad : {"1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7::8", ":1::2", "1::2:", "1:::2",
                          "1:2:3:4:5:6:7:1.2.3.4", "::01.2.3.4", "::1.2.3", "1.2.3.4::", "fffff::", ""}) {
    EXPECT_FALSE(parse_ipv6(bad)) << bad;
  }
}

TEST(RedactHelpers, CharPairAtReadsWholeCharacters) {
  std::string text = "a\xE2\x82\xAC";
  EXPECT_EQ(char_pair_at(text, 0), (std::pair<std::optional<char32_t>, std::optional<char32_t>>{U'a', U'\u20AC'}));
  EXPECT_EQ(char_pair_at(text, 1), (std::pair<std::optional<char32_t>, std::optional<char32_t>>{U'\u20AC', {}}));
  EXPECT_EQ(char_pair_at(text, 4), (std::pair<std::optional<char32_t>, std::optional<char32_t>>{}));
}

}  // namespace
}  // namespace talvo::clientd
