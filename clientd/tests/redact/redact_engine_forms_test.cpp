// The detectors run engine forms of their patterns with search hints, or direct matchers. These
// tests compare them with the patterns as written (only "\b" spelled out as look-arounds) under a
// plain PCRE2 search, on many generated texts over each pattern's characters and its neighbours.
#include "redact/redact_detectors.h"
#include "redact/redact_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace talvo::clientd {
namespace {

std::vector<MatchSpan> all_matches(std::string_view text, MatchSource source) {
  MatchFinder finder(text, source);
  std::vector<MatchSpan> spans;
  for (;;) {
    auto next = finder.next();
    EXPECT_TRUE(next);
    if (!next || !*next) return spans;
    spans.push_back(**next);
  }
}

std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, std::size_t max_chars) {
  std::string text;
  std::size_t chars = rng() % (max_chars + 1);
  for (std::size_t i = 0; i < chars; ++i) text += alphabet[rng() % alphabet.size()];
  return text;
}

// The matches that the detector's rule accepts, as its pass meets them.
std::vector<MatchSpan> accepted_only(std::string_view text, const Detector& d, std::vector<MatchSpan> matches) {
  std::erase_if(matches, [&](const MatchSpan& m) { return !d.accept(text, m.start, m.end); });
  return matches;
}

void expect_same_matches_on(const Detector& d, const Regex& reference, const std::vector<std::string>& alphabet,
                            unsigned seed) {
  std::mt19937 rng(seed);
  constexpr int kTexts = 30000;
  // Long enough that the matchers' 64-byte steps meet every case: runs that cross them, end in
  // them, or hold characters beyond ASCII.
  constexpr std::size_t kMaxChars = 200;
  std::size_t matched = 0;
  std::size_t accepted = 0;
  for (int i = 0; i < kTexts; ++i) {
    std::string text = random_text(rng, alphabet, kMaxChars);
    auto expected = all_matches(text, reference);
    auto actual = all_matches(text, d.source());
    matched += expected.size();
    ASSERT_EQ(actual.size(), expected.size()) << d.name << " on \"" << text << "\"";
    for (std::size_t m = 0; m < expected.size(); ++m) {
      ASSERT_EQ(actual[m], expected[m]) << d.name << " on \"" << text << "\"";
    }
    // A matcher of the accepted matches alone must find what the rule keeps of the pattern's.
    if (d.accepted == nullptr) continue;
    auto expected_accepted = accepted_only(text, d, expected);
    accepted += expected_accepted.size();
    ASSERT_EQ(all_matches(text, MatchSource(d.accepted)), expected_accepted) << d.name << " on \"" << text << "\"";
  }
  // The texts must exercise the pattern, not just miss it.
  EXPECT_GT(matched, static_cast<std::size_t>(kTexts / 10)) << d.name;
  if (d.accepted != nullptr) {
    EXPECT_GT(accepted, static_cast<std::size_t>(kTexts / 100)) << d.name;
  }
}

// Once over the whole alphabet, and once over its ASCII part alone, where the matchers take
// their fast paths over whole runs.
void expect_same_matches(std::size_t detector, std::string_view written, const std::vector<std::string>& alphabet) {
  const Detector& d = builtin_detectors()[detector];
  auto reference = Regex::compile(with_unicode_word_boundaries(written), MatchBudget::Unlimited);
  ASSERT_TRUE(reference) << reference.error().chain_text();
  expect_same_matches_on(d, *reference, alphabet, static_cast<unsigned>(detector) + 7);
  std::vector<std::string> ascii;
  for (const auto& piece : alphabet) {
    if (std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      ascii.push_back(piece);
    }
  }
  expect_same_matches_on(d, *reference, ascii, static_cast<unsigned>(detector) + 17);
}

// Characters around every pattern: a letter outside ASCII, a combining mark (a word character),
// Arabic-Indic and fullwidth digits, the Kelvin sign and the long s (which fold to k and s), '_',
// a blank, and bytes that are not UTF-8 (a stray continuation byte, a cut-off sequence, 0xFF).
const std::vector<std::string> kNeighbours = {"\xC3\xA9",     "\xCC\x81", "\xD9\xA3", "\xEF\xBC\x91",
                                              "\xE2\x84\xAA", "\xC5\xBF", "_",        " ",
                                              "\x80",         "\xE2\x84", "\xFF"};

std::vector<std::string> alphabet(std::string_view ascii, std::vector<std::string> pieces = {}) {
  std::vector<std::string> out = kNeighbours;
  for (char c : ascii) out.emplace_back(1, c);
  out.insert(out.end(), pieces.begin(), pieces.end());
  return out;
}

TEST(EngineForms, EmailFindsTheSameMatches) {
  expect_same_matches(
      0, email_pattern,
      alphabet("abkAZ09.-%+@.x", {"ab", "a.", "x@", "@ex", ".com", ".c1", "-b", "mail", "x.y@a.b", "@a-b.cd"}));
}

TEST(EngineForms, Ipv6FindsTheSameMatches) {
  // Runs of hex digits longer than the search looks for stops around a ':'.
  expect_same_matches(1, ipv6_pattern, alphabet("0a1fF9::::..g", {std::string(300, 'f')}));
}

TEST(EngineForms, Ipv4FindsTheSameMatches) {
  expect_same_matches(2, ipv4_pattern(),
                      alphabet("0125569.a", {"10.", "1.", "25", "255.", "256", "127.", "0.", ".9", "1.2.3.4", "01."}));
}

// Numbers in other scripts: ten Arabic-Indic digits, two of the extended block, and two
// characters of the digits' block that are no digits (a letter, the decimal separator).
const std::vector<std::string> kOtherScriptNumbers = {
    "\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9", "\xDB\xB1\xDB\xB2", "\xD9\x85",
    "\xD9\xAB"};

std::vector<std::string> with_other_script_numbers(std::vector<std::string> pieces) {
  pieces.insert(pieces.end(), kOtherScriptNumbers.begin(), kOtherScriptNumbers.end());
  return pieces;
}

TEST(EngineForms, CardFindsTheSameMatches) {
  expect_same_matches(3, card_pattern,
                      alphabet("0123456789 -x", with_other_script_numbers({"1234 ", "5678-", "9012", "3452", "4111",
                                                                           "0000", "111111", "42"})));
}

TEST(EngineForms, PhoneFindsTheSameMatches) {
  expect_same_matches(4, phone_pattern, alphabet("0123456789012345  ().-+#x", with_other_script_numbers({})));
}

TEST(EngineForms, WrittenPatternsAreTheDefinitions) {
  EXPECT_EQ(ipv4_pattern(), R"(\b(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}\b)");
  EXPECT_EQ(builtin_detectors()[0].label, "[email]");
  EXPECT_EQ(builtin_detectors()[1].label, "[ip]");
  EXPECT_EQ(builtin_detectors()[2].label, "[ip]");
  EXPECT_EQ(builtin_detectors()[3].label, "[card]");
  EXPECT_EQ(builtin_detectors()[4].label, "[phone]");
}

}  // namespace
}  // namespace talvo::clientd
