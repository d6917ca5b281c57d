#include "redact/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::clientd {
namespace {

using nlohmann::ordered_json;

Redactor redactor_with(std::vector<RedactionPattern> patterns, bool enabled = true) {
  auto custom = compile_custom_patterns(patterns);
  EXPECT_TRUE(custom) << custom.error().chain_text();
  return Redactor{custom ? *std::move(custom) : std::vector<CustomRedaction>{}, enabled};
}

struct RedactCase {
  const char* input;
  const char* output;
  std::uint64_t count;
};

void expect_cases(const Redactor& redactor, std::initializer_list<RedactCase> cases) {
  for (const auto& c : cases) {
    auto redacted = redact_text(redactor, c.input);
    ASSERT_TRUE(redacted) << c.input << ": " << redacted.error().chain_text();
    EXPECT_EQ(redacted->text, c.output) << "input: " << c.input;
    EXPECT_EQ(redacted->count, c.count) << "input: " << c.input;
  }
}

TEST(CustomPatterns, CompileInOrderWithTheirLabels) {
  auto custom = compile_custom_patterns({{"ticket", "TCK-\\d+"}, {"ticket", "JIRA-\\d+"}, {"key", "sk-\\w+"}});
  ASSERT_TRUE(custom);
  ASSERT_EQ(custom->size(), 3u);
  EXPECT_EQ((*custom)[0].label, "[ticket]");
  EXPECT_EQ((*custom)[1].label, "[ticket]");
  EXPECT_EQ((*custom)[2].label, "[key]");
  EXPECT_TRUE(compile_custom_patterns({})->empty());
}

TEST(CustomPatterns, FirstPatternThatDoesNotCompileStops) {
  struct Bad {
    std::vector<RedactionPattern> patterns;
    const char* message;
  };
  const Bad cases[] = {
      {{{"ok", "a"}, {"paren", "(ab"}, {"later", "[z"}}, "redaction paren: missing closing parenthesis at offset 3"},
      {{{"class", "[z"}}, "redaction class: missing terminating ] for character class at offset 2"},
      {{{"byte", "\\C"}}, "redaction byte: using \\C is disabled by the application at offset 2"},
      {{{"nojit", "(*NO_JIT)abc"}}, "redaction nojit: the pattern cannot run without the JIT compiler"},
  };
  for (const auto& c : cases) {
    auto compiled = compile_custom_patterns(c.patterns);
    ASSERT_FALSE(compiled) << c.message;
    EXPECT_EQ(compiled.error().chain_text(), c.message);
  }
}

TEST(CustomPatterns, RunAfterTheBuiltinsAndSeeTheirLabels) {
  expect_cases(redactor_with({{"email", "email"}}), {
                                                        {"email a@example.com", "[email] [[email]]", 3},
                                                        {"no address", "no address", 0},
                                                    });
  // Each custom pattern reads the output of the one before it.
  expect_cases(redactor_with({{"a", "secret"}, {"b", "\\[a\\]"}}), {{"my secret", "my [b]", 2}});
}

TEST(CustomPatterns, EmptyMatchesNeverRightAfterThePreviousMatch) {
  expect_cases(redactor_with({{"x", ""}}),
               {{"ab", "[x]a[x]b[x]", 3}, {"", "[x]", 1}, {"\xC3\xA9", "[x]\xC3\xA9[x]", 2}});
  expect_cases(redactor_with({{"x", "a*"}}), {{"baaac", "[x]b[x]c[x]", 3}});
}

TEST(CustomPatterns, UnicodeModeAndEngineDefaults) {
  expect_cases(redactor_with({{"s", "secret"}}), {{"SECRET secret", "SECRET [s]", 1}});
  expect_cases(redactor_with({{"s", "(?i)secret"}}), {{"SECRET Secret", "[s] [s]", 2}});
  // '$' only at the very end, '.' never a line feed, "\d" any decimal digit.
  expect_cases(redactor_with({{"end", "end$"}}), {{"the end\n", "the end\n", 0}, {"the end", "the [end]", 1}});
  expect_cases(redactor_with({{"dot", "a.b"}}), {{"a\nb a-b", "a\nb [dot]", 1}});
  expect_cases(redactor_with({{"num", "#\\d+"}}), {{"#\xD9\xA3\xD9\xA4", "[num]", 1}});
}

TEST(CustomPatterns, MatchLimitIsAnErrorNotANoMatch) {
  Redactor redactor = redactor_with({{"bad", "(a+)+$"}});
  std::string text(40, 'a');
  text += 'b';
  auto redacted = redact_text(redactor, text);
  ASSERT_FALSE(redacted);
  EXPECT_EQ(redacted.error().chain_text(),
            "redaction pattern [bad] could not finish: the search needs more than 1001312 steps on 41 bytes of text");

  ordered_json body = {{"messages", {{{"role", "user"}, {"content", text}}}}};
  auto count = redact_request(redactor, body);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "redaction pattern [bad] could not finish");
}

TEST(RedactRequest, WalksMessageContentOnly) {
  const Redactor redactor;
  ordered_json body = ordered_json::parse(R"({
    "model": "m", "user": "a@example.com",
    "messages": [
      {"role": "user", "name": "b@example.com", "content": "x@example.com and y@example.com"},
      "c@example.com",
      {"role": "assistant", "content": null},
      {"role": "user"},
      {"role": "user", "content": "from 10.1.2.3"},
      {"role": "user", "content": {"text": "d@example.com"}},
      {"role": "user", "content": [
        {"type": "text", "text": "e@example.com"},
        {"type": "image_url", "image_url": {"url": "f@example.com"}},
        {"type": "other", "text": "g@example.com", "note": "h@example.com"},
        {"type": "text", "text": ["i@example.com"]},
        "j@example.com",
        {"type": "text", "text": "nothing here"}
      ]}
    ],
    "tools": [{"description": "k@example.com"}]
  })");
  ordered_json expected = body;
  expected["messages"][0]["content"] = "[email] and [email]";
  expected["messages"][4]["content"] = "from [ip]";
  expected["messages"][6]["content"][0]["text"] = "[email]";
  expected["messages"][6]["content"][2]["text"] = "[email]";

  auto count = redact_request(redactor, body);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5u);
  EXPECT_EQ(body.dump(), expected.dump());
}

TEST(RedactRequest, NothingToWalk) {
  const Redactor redactor;
  for (const char* text : {R"({})", R"({"messages": "a@example.com"})", R"({"messages": {"content": "a@example.com"}})",
                           R"({"messages": []})", R"({"prompt": "a@example.com"})"}) {
    ordered_json body = ordered_json::parse(text);
    ordered_json before = body;
    auto count = redact_request(redactor, body);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u) << text;
    EXPECT_EQ(body, before) << text;
  }
}

TEST(RedactRequest, ThreeAcrossTwoMessages) {
  const Redactor redactor;
  ordered_json body = {{"messages",
                        {{{"role", "user"}, {"content", "a@example.com, b@example.com"}},
                         {{"role", "user"}, {"content", "host 10.1.2.3"}}}}};
  auto count = redact_request(redactor, body);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(body["messages"][0]["content"], "[email], [email]");
  EXPECT_EQ(body["messages"][1]["content"], "host [ip]");
}

TEST(RedactRequest, DisabledLeavesTheBodyAlone) {
  Redactor redactor = redactor_with({{"word", "secret"}}, false);
  ordered_json body = {{"messages", {{{"role", "user"}, {"content", "secret a@example.com"}}}}};
  ordered_json before = body;
  auto count = redact_request(redactor, body);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(body, before);
}

}  // namespace
}  // namespace talvo::clientd
