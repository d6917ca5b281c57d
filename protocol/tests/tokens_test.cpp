#include <talvo/protocol/tokens.h>

#include <gtest/gtest.h>

#include <string>

namespace talvo::protocol {
namespace {

using Json = nlohmann::ordered_json;

TEST(EstimateTokens, OutputCapFromTheRequest) {
  struct Case {
    const char* request;
    std::uint64_t output_tokens;
  };
  const Case cases[] = {
      {R"({})", 4096},
      {R"({"model":"m","messages":[]})", 4096},
      {R"({"max_tokens":100})", 100},
      {R"({"max_completion_tokens":300})", 300},
      {R"({"max_tokens":100,"max_completion_tokens":300})", 300},
      {R"({"max_tokens":300,"max_completion_tokens":100})", 300},
      {R"({"max_tokens":100,"max_completion_tokens":300,"n":2})", 600},
      {R"({"max_tokens":null})", 4096},
      {R"({"max_tokens":null,"max_completion_tokens":null,"n":null})", 4096},
      {R"({"max_tokens":0})", 0},
      {R"({"max_tokens":0,"n":18446744073709551615})", 0},
      {R"({"n":3})", 12288},
      {R"({"max_tokens":-0})", 0},
      {R"({"max_tokens":18446744073709551615})", 18446744073709551615u},
      {R"({"max_tokens":9223372036854775808,"n":1})", 9223372036854775808u},
      {R"({"max_tokens":4294967296,"n":4294967295})", 18446744069414584320u},
      // Members other than the three are not read, whatever they hold.
      {R"({"stream":"yes","temperature":1e300})", 4096},
  };
  for (const auto& c : cases) {
    auto estimate = estimate_tokens(Json::parse(c.request), 0);
    ASSERT_TRUE(estimate) << c.request << ": " << estimate.error().display();
    EXPECT_EQ(estimate->output_tokens, c.output_tokens) << c.request;
  }
}

TEST(EstimateTokens, MalformedMembersNameTheFirstFault) {
  struct Case {
    const char* request;
    const char* field;
  };
  const Case cases[] = {
      {R"({"max_tokens":"100"})", "max_tokens"},
      {R"({"max_tokens":100.0})", "max_tokens"},
      {R"({"max_tokens":1e2})", "max_tokens"},
      {R"({"max_tokens":-1})", "max_tokens"},
      {R"({"max_tokens":true})", "max_tokens"},
      {R"({"max_tokens":[100]})", "max_tokens"},
      {R"({"max_tokens":{}})", "max_tokens"},
      // 2^64 no longer fits; nlohmann reads it as a float, which is refused as well.
      {R"({"max_tokens":18446744073709551616})", "max_tokens"},
      {R"({"max_tokens":340282366920938463463374607431768211456})", "max_tokens"},
      {R"({"max_tokens":-9223372036854775809})", "max_tokens"},
      {R"({"max_completion_tokens":"300"})", "max_completion_tokens"},
      {R"({"max_completion_tokens":2.5})", "max_completion_tokens"},
      {R"({"max_tokens":10,"max_completion_tokens":-3})", "max_completion_tokens"},
      {R"({"n":0})", "n"},
      {R"({"n":-1})", "n"},
      {R"({"n":1.5})", "n"},
      {R"({"n":1.0})", "n"},
      {R"({"n":"2"})", "n"},
      {R"({"n":18446744073709551616})", "n"},
      // The checks run in order: the first bad member is named.
      {R"({"n":0,"max_tokens":"x","max_completion_tokens":"y"})", "max_tokens"},
      {R"({"n":0,"max_completion_tokens":"y"})", "max_completion_tokens"},
      // A cap times n beyond 64 bits is reported against n.
      {R"({"max_tokens":9223372036854775808,"n":2})", "n"},
      {R"({"max_completion_tokens":18446744073709551615,"n":2})", "n"},
      {R"({"max_tokens":4294967296,"n":4294967296})", "n"},
      {R"({"n":4503599627370497})", "n"},
  };
  for (const auto& c : cases) {
    auto estimate = estimate_tokens(Json::parse(c.request), 0);
    ASSERT_FALSE(estimate) << c.request;
    EXPECT_EQ(estimate.error(), ProtocolError::malformed_amount(c.field)) << c.request;
    EXPECT_EQ(estimate.error().display(), std::string("malformed amount: ") + c.field);
  }
}

TEST(EstimateTokens, InputTokensAreTheBodyLengthDividedByThreeRoundedUp) {
  struct Case {
    std::size_t body_length;
    std::uint64_t input_tokens;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {2, 1},
      {3, 1},
      {4, 2},
      {6, 2},
      {10, 4},
      {16 * 1024 * 1024, 5592406},
      {SIZE_MAX - 1, SIZE_MAX / 3},
      {SIZE_MAX, SIZE_MAX / 3},
  };
  for (const auto& c : cases) {
    auto estimate = estimate_tokens(Json::object(), c.body_length);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(*estimate, (TokenEstimate{c.input_tokens, 4096})) << c.body_length;
  }
}

TEST(EstimateTokens, ValueThatIsNotAnObjectHasNoMembers) {
  for (const char* text : {"null", "[1,2]", R"("max_tokens")", "7"}) {
    auto estimate = estimate_tokens(Json::parse(text), 5);
    ASSERT_TRUE(estimate) << text;
    EXPECT_EQ(*estimate, (TokenEstimate{2, 4096})) << text;
  }
}

TEST(UsageTokens, ReadsBothCounts) {
  struct Case {
    const char* value;
    TokenUsage usage;
  };
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":30}})", {12, 30}},
      {R"({"id":"x","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":"n/a"}})", {0, 0}},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})", {18446744073709551615u, 1}},
  };
  for (const auto& c : cases) {
    auto usage = usage_tokens(Json::parse(c.value));
    ASSERT_TRUE(usage) << c.value;
    EXPECT_EQ(*usage, c.usage) << c.value;
  }
}

TEST(UsageTokens, AnythingElseGivesNothing) {
  const char* const cases[] = {
      R"({})",
      R"({"choices":[]})",
      R"({"usage":null})",
      R"({"usage":[12,30]})",
      R"({"usage":{"prompt_tokens":12}})",
      R"({"usage":{"completion_tokens":30}})",
      R"({"usage":{"prompt_tokens":"12","completion_tokens":"30"}})",
      R"({"usage":{"prompt_tokens":12.0,"completion_tokens":30}})",
      R"({"usage":{"prompt_tokens":12,"completion_tokens":-1}})",
      R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})",
      R"({"usage":{"prompt_tokens":null,"completion_tokens":1}})",
      R"({"data":{"usage":{"prompt_tokens":1,"completion_tokens":1}}})",
      R"([{"usage":{"prompt_tokens":1,"completion_tokens":1}}])",
      R"("usage")",
      R"(null)",
  };
  for (const char* value : cases) EXPECT_FALSE(usage_tokens(Json::parse(value))) << value;
}

}  // namespace
}  // namespace talvo::protocol
