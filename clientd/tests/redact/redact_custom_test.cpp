// Configured patterns: the word class of the built-in detectors, matches otherwise exactly as
// PCRE2 reads the pattern, and a budget of work that grows with the text.
#include "redact/redact.h"
#include "redact/redact_custom.h"
#include "redact/redact_pass.h"

#include <gtest/gtest.h>
#include <talvo/testing/text.h>

#include <string>
#include <vector>

namespace talvo::clientd {
namespace {

using nlohmann::ordered_json;

Redactor redactor_with(std::string_view pattern) {
  auto custom = compile_custom_patterns({{"w", std::string(pattern)}});
  EXPECT_TRUE(custom) << pattern << ": " << custom.error().chain_text();
  return Redactor{custom ? *std::move(custom) : std::vector<CustomRedaction>{}, true};
}

// Characters on both sides of the word class: PCRE2's own "\w" takes every number and no mark.
constexpr const char* kAcute = "\u0301";        // Mn, a mark: a word character
constexpr const char* kSuperTwo = "\u00b2";     // No, a number but no decimal digit: not one
constexpr const char* kUndertie = "\u203f";     // Pc, connector punctuation: one
constexpr const char* kArabicThree = "\u0663";  // Nd: one
constexpr const char* kRomanTwo = "\u2161";     // Nl: not one

std::string u(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

TEST(CustomWordClass, TheWordEscapesTakeTheDetectorsWordClass) {
  const struct {
    const char* pattern;
    std::string input;
    std::string output;
  } cases[] = {
      // The three measured cases.
      {R"(\bfoo\b)", u({"foo", kAcute}), u({"foo", kAcute})},
      {R"(\bfoo\b)", u({kSuperTwo, "foo"}), u({kSuperTwo, "[w]"})},
      {R"(\bfoo\b)", u({"foo", kUndertie}), u({"foo", kUndertie})},
      // Their relatives: the boundary on each side of each kind of character.
      {R"(\bfoo\b)", u({"foo", kSuperTwo}), u({"[w]", kSuperTwo})},
      {R"(\bfoo\b)", u({kAcute, "foo"}), u({kAcute, "foo"})},
      {R"(\bfoo\b)", u({"foo", kArabicThree}), u({"foo", kArabicThree})},
      {R"(\bfoo\b)", u({"foo", kRomanTwo}), u({"[w]", kRomanTwo})},
      {R"(\bfoo\b)", "foo bar", "[w] bar"},
      {R"(\Bfoo)", u({kAcute, "foo"}), u({kAcute, "[w]"})},
      {R"(\Bfoo)", u({kSuperTwo, "foo"}), u({kSuperTwo, "foo"})},
      {R"(foo\B)", u({"foo", kUndertie}), u({"[w]", kUndertie})},
      {R"([[:<:]]foo[[:>:]])", u({"foo", kAcute, " foo"}), u({"foo", kAcute, " [w]"})},
      // The class itself, outside and inside brackets, plain and negated.
      {R"(x\w)", u({"x", kAcute, "x", kSuperTwo, "x", kUndertie, "x", kRomanTwo}),
       u({"[w]x", kSuperTwo, "[w]x", kRomanTwo})},
      {R"(x\W)", u({"x", kAcute, "x", kSuperTwo, "x", kRomanTwo}), u({"x", kAcute, "[w][w]"})},
      {R"(x[\w])", u({"x", kArabicThree, " x", kSuperTwo}), u({"[w] x", kSuperTwo})},
      {R"(x[^\w])", u({"x", kArabicThree, " x", kSuperTwo}), u({"x", kArabicThree, " [w]"})},
      {R"(x[\W])", u({"x", kUndertie, "x", kRomanTwo}), u({"x", kUndertie, "[w]"})},
      {R"(x[^\W_])", u({"x", kAcute, "x_x", kSuperTwo}), u({"[w]x_x", kSuperTwo})},
      {R"(x[.\W])", u({"x.x", kAcute, "x", kSuperTwo}), u({"[w]x", kAcute, "[w]"})},
      {R"(x[\w\W])", u({"x", kAcute, "x", kSuperTwo}), "[w][w]"},
      {R"(x[^\w\W])", u({"x", kAcute}), u({"x", kAcute})},
      // What is not the word class stays as PCRE2 reads it.
      {R"(x[\b])", "x\bx", "[w]x"},
      {R"(\Q\b\w\E)", R"(a\b\w)", "a[w]"},
      {R"(x\d)", u({"x", kArabicThree, "x", kSuperTwo}), u({"[w]x", kSuperTwo})},
      {R"(x[[:word:]])", u({"x", kSuperTwo}), "[w]"},
      {R"((?i)\bK\b)", "\u212a k", "[w] [w]"},
  };
  for (const auto& c : cases) {
    auto redacted = redact_text(redactor_with(c.pattern), c.input);
    ASSERT_TRUE(redacted) << c.pattern << ": " << redacted.error().chain_text();
    EXPECT_EQ(redacted->text, c.output) << c.pattern << " on " << c.input;
  }
}

// All matches of a compiled pattern in a text, as the pass finds them.
std::vector<MatchSpan> matches_of(const Regex& regex, std::string_view text) {
  MatchFinder finder(text, regex);
  std::vector<MatchSpan> found;
  for (;;) {
    auto next = finder.next();
    EXPECT_TRUE(next) << next.error().chain_text();
    if (!next || !*next) return found;
    found.push_back(**next);
  }
}

Regex compiled(const std::string& pattern) {
  auto regex = Regex::compile(pattern, MatchBudget::ProportionalToSubject);
  EXPECT_TRUE(regex) << pattern << ": " << regex.error().chain_text();
  return *std::move(regex);
}

TEST(CustomWordClass, TheRewrittenPatternMatchesAsWrittenOnEverythingElse) {
  // On ASCII text both word classes agree, so every pattern must find exactly what PCRE2 finds
  // with the pattern as written, callouts and all. The patterns go through the syntax that
  // the rewriting must read right to put its changes only where they belong.
  const char* const patterns[] = {
      R"(\bfoo\b|\Bo+\B)",
      R"([\w.-]+@\w+)",
      R"([^\W\d]+)",
      R"([]\w]+|[^]\W]x)",
      R"([\W^]+)",
      R"(a[[:alpha:]\w]+[[:^digit:]])",
      R"([[:<:]]\w+[[:>:]])",
      R"((?x) \w + \b # a comment \b \w
          | x \  y)",
      R"((?x:a b)\w|(?-x) c\w)",
      R"(\Qa|b*\E+\w|\Q\E\w)",
      R"((?i)\bab(?-i)c\b)",
      R"((?<name>\w)\k<name>|(?'q'x)\k'q'|(y)\1|(z)\g{-1}|(?P<p>v)(?P=p))",
      R"((\w)(?1)\b|(?<w>u)(?&w)\g<w>)",
      R"((?(?=a)ab|\w)|(?(1)x|y)|(?(DEFINE)(?<d>\w))(?&d)q)",
      R"((*pla:\w)\w\w|(*nlb:a)b|(*atomic:c+)d)",
      R"(a(?#comment)+b|c(*SKIP)(*FAIL)|d(*MARK:m)e)",
      R"re(a(?C"x)""y")\w|(?C7)b\w)re",
      R"(x{2,3}\w|\w{2}|y{,2}|z{a})",
      R"(\x{41}\x42\o{103}\N{U+44}\cE\101\0\p{L}\pL\P{Lu}+)",
      R"(a|)",
      R"((?:a|b|)*c|(?|(x)|(y))\1)",
      R"((?>a+)b|a++c|a*?d|a{2,}+e)",
      R"((?<=\w)x(?<!\b)|(?<=ab|\bc)d)",
      R"(^\w+$)",
      "\\w+\\b(?:ab){100}",
  };
  const char* const texts[] = {
      "foo bar ooo xoox foo.", "a.b-c@d ee_ff 12 x]y a]x ^^", "ab abc abC ABc aab aaab",
      "aaaa aaab aac aad",     "xy x y x  y AB ab cd ef",     "ab a b x yy zz z{a} xx xxx AB C D \x05 A\x08",
      "uu uuu vv xy zq qq",
  };
  for (const char* pattern : patterns) {
    const Regex as_written = compiled(pattern);
    const Regex rewritten = compiled(rewrite_custom_pattern(pattern));
    const Regex with_callouts = compiled(with_work_callouts(pattern));
    for (const char* text : texts) {
      EXPECT_EQ(matches_of(rewritten, text), matches_of(as_written, text)) << pattern << " on " << text;
      EXPECT_EQ(matches_of(with_callouts, text), matches_of(as_written, text)) << pattern << " on " << text;
    }
  }
}

TEST(CustomWordClass, CalloutsStandWhereTheEngineCanComeBack) {
  const struct {
    const char* pattern;
    const char* rewritten;
  } cases[] = {
      {"abc", "abc"},
      {"a+b", "a+(?C1)b"},
      {"a{2,}?b|cd|", "a{2,}?(?C1)b|c(?C1)d|(?C1)"},
      {"(?:ab|c)*", "(?:ab|c(?C1))*(?C1)"},
      {R"((a)\1(?1))", R"((a)(?C2)\1(?1)(?C1))"},
      {R"(\Qab|c\E|\Qde\E)", R"(\Qab|c\E|\Qd\E(?C1)\Qe\E)"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_work_callouts(c.pattern), c.rewritten) << c.pattern;
  // A long run of items without a callout gets one every 64 items.
  EXPECT_EQ(with_work_callouts(std::string(130, 'a')),
            std::string(64, 'a') + "(?C1)" + std::string(64, 'a') + "(?C1)" + std::string(2, 'a'));
}

TEST(CustomWordClass, ErrorsPointIntoThePatternAsWritten) {
  auto compiled = compile_custom_patterns({{"bad", R"(\w\b(\w)"}});
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().chain_text(), "redaction bad: missing closing parenthesis at offset 7");
}

constexpr std::size_t kMiB = 1024 * 1024;

TEST(CustomWorkBudget, BacktrackingWithoutEndIsRefusedOnALongText) {
  using talvo::testing::repeat_to;
  const struct {
    const char* what;
    const char* pattern;
    std::string text;
  } cases[] = {
      {"quadratic", R"((?:a|b)*z|y)", repeat_to("ab", kMiB)},
      {"quadratic, a possessive repeat", R"((?:a|b)[ab]*+[yz])", repeat_to("ab", kMiB)},
      {"exponential", R"((a+)+$)", std::string(kMiB, 'a') + "b"},
      {"exponential, alternatives", R"((?:a|a)*b)", std::string(kMiB, 'a')},
  };
  for (const auto& c : cases) {
    const Redactor redactor = redactor_with(c.pattern);
    auto redacted = redact_text(redactor, c.text);
    ASSERT_FALSE(redacted) << c.what;
    EXPECT_EQ(redacted.error().message(), "redaction pattern [w] could not finish") << c.what;

    ordered_json body = {{"messages", {{{"role", "user"}, {"content", "a@example.com"}}, {{"content", c.text}}}}};
    EXPECT_FALSE(redact_request(redactor, body)) << c.what;
  }
}

TEST(CustomWorkBudget, TheBudgetGrowsWithTheText) {
  // A search that needs a few steps per byte finishes on any length.
  const Redactor redactor = redactor_with(R"(\w+ing\b)");
  for (std::size_t size : {std::size_t{1000}, 4 * kMiB}) {
    auto redacted = redact_text(redactor, talvo::testing::repeat_to("walking talking sing ", size));
    ASSERT_TRUE(redacted) << redacted.error().chain_text();
    EXPECT_GT(redacted->count, 0u);
  }
  // The same backtracking pattern finishes on a short text and is refused on a long one.
  const Redactor quadratic = redactor_with(R"((?:a|b)*[yz])");
  EXPECT_TRUE(redact_text(quadratic, talvo::testing::repeat_to("ab", 100)));
  auto refused = redact_text(quadratic, talvo::testing::repeat_to("ab", 64 * 1024));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "redaction pattern [w] could not finish: the search needs more than 3097152 steps on 65536 bytes of "
            "text");
}

TEST(CustomWorkBudget, ARequestOfManyShortTextsSharesOneBudget) {
  // Each text alone costs half a million steps, well within what one text may spend; a thousand
  // of them in one request would hold a thread for seconds.
  const Redactor exponential = redactor_with(R"((a+)+$)");
  const std::string costly = std::string(16, 'a') + "b";
  ASSERT_TRUE(redact_text(exponential, costly));
  const auto body_of = [](const std::string& text, std::size_t messages) {
    ordered_json body = {{"messages", ordered_json::array()}};
    for (std::size_t i = 0; i < messages; ++i) body["messages"].push_back({{"role", "user"}, {"content", text}});
    return body;
  };
  ordered_json costly_body = body_of(costly, 1000);
  auto refused = redact_request(exponential, costly_body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "redaction pattern [w] could not finish");

  // Cheap texts, however many, stay within the budget.
  ordered_json cheap_body = body_of("walking to the sing-along", 20000);
  auto redacted = redact_request(redactor_with(R"(\w+ing\b)"), cheap_body);
  ASSERT_TRUE(redacted) << redacted.error().chain_text();
  EXPECT_EQ(*redacted, 40000u);
}

}  // namespace
}  // namespace talvo::clientd
