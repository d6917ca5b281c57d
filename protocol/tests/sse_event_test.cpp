#include <talvo/protocol/sse.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::protocol {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(EventData, JoinsTheValuesOfTheDataLines) {
  struct Case {
    std::string block;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"data: a\n\n", "a"},
      {"data:a\n\n", "a"},
      {"data:  a\n\n", " a"},
      {"data: a\ndata: b\n\n", "a\nb"},
      {"data: a\r\ndata: b\rdata: c", "a\nb\nc"},
      {"id: 1\nevent: delta\ndata: {\"x\":1}\nretry: 5\n\n", "{\"x\":1}"},
      {"data:\n\n", ""},
      {"data: \n\n", ""},
      {"data:\ndata:\n\n", "\n"},
      {"data: a: b=c\n\n", "a: b=c"},
      {std::string("data: a\0b\n\n", 11), std::string("a\0b", 3)},
      {"event: x\n\n", std::nullopt},
      {": comment\n\n", std::nullopt},
      {"data\n\n", std::nullopt},
      {"Data: a\n\n", std::nullopt},
      {" data: a\n\n", std::nullopt},
      {"dat", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event_data(bytes(c.block)), c.data) << c.block;
}

TEST(EventData, ReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string value;
    std::string text;
  };
  const std::string r(kFffd);
  const Case cases[] = {
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // euro sign, emoji
      {"\xff\xfe", r + r},
      {"a\xe2\x82", "a" + r},               // truncated three-byte sequence: one replacement
      {"\xf0\x9f\x98x", r + "x"},           // truncated four-byte sequence
      {"\xc0\xaf", r + r},                  // overlong form
      {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80x\xbf", r + "x" + r},           // stray continuation bytes
      {"\xc3\xa9\xc3", "\xc3\xa9" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_data(bytes("data: " + c.value + "\n\n")), c.text) << c.value;
  }
}

TEST(ChargeComment, ReadsTheChargeOfACommentBlock) {
  struct Case {
    std::string block;
    std::optional<StreamCharge> charge;
  };
  const Case cases[] = {
      {": talvo-charge wei=5 cumulative=12\n\n", StreamCharge{Wei(5), Wei(12)}},
      {": talvo-charge wei=5 cumulative=12\r\n\r\n", StreamCharge{Wei(5), Wei(12)}},
      {": talvo-charge wei=5 cumulative=12", StreamCharge{Wei(5), Wei(12)}},
      {": keep-alive\n: talvo-charge wei=1 cumulative=2\n\n", StreamCharge{Wei(1), Wei(2)}},
      {": talvo-charge wei=5 cumulative=12\n: talvo-charge wei=6 cumulative=13\n\n", StreamCharge{Wei(6), Wei(13)}},
      // The later line does not read, so the earlier one counts.
      {": talvo-charge wei=5 cumulative=12\n: talvo-charge wei=x cumulative=13\n\n", StreamCharge{Wei(5), Wei(12)}},
      // A comment line that is not UTF-8 is skipped, but still keeps the block a comment block.
      {": talvo-charge wei=5 cumulative=12\n: \xff\n\n", StreamCharge{Wei(5), Wei(12)}},
      {": talvo-charge wei=5 cumulative=12 \n\n", std::nullopt},
      {": talvo-charge wei=5  cumulative=12\n\n", std::nullopt},
      {": talvo-charge wei=5 cumulative=12 extra=1\n\n", std::nullopt},
      {": talvo-charge wei=5 cumulative=\xff\n\n", std::nullopt},
      {"data: x\n: talvo-charge wei=5 cumulative=12\n\n", std::nullopt},
      {": talvo-charge wei=5 cumulative=12\ndata: x\n\n", std::nullopt},
      {": talvo-charge wei=5 cumulative=12\nevent: x\n\n", std::nullopt},
      {": ping\n\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(charge_comment(bytes(c.block)), c.charge) << c.block;
}

TEST(ParseChargeComment, ReadsBothAmounts) {
  const U128 max = kU128Max;
  struct Case {
    std::string line;
    std::optional<StreamCharge> charge;
  };
  const Case cases[] = {
      {": talvo-charge wei=5 cumulative=12", StreamCharge{Wei(5), Wei(12)}},
      {": talvo-charge cumulative=12 wei=5", StreamCharge{Wei(5), Wei(12)}},
      {": talvo-charge wei=5 cumulative=12\r\n\r\n", StreamCharge{Wei(5), Wei(12)}},
      {": talvo-charge wei=5 cumulative=12\n\r", StreamCharge{Wei(5), Wei(12)}},
      {": talvo-charge wei=+5 cumulative=+0", StreamCharge{Wei(5), Wei(0)}},
      {": talvo-charge wei=007 cumulative=0", StreamCharge{Wei(7), Wei(0)}},
      {": talvo-charge wei=1 cumulative=2 wei=3", StreamCharge{Wei(3), Wei(2)}},
      {": talvo-charge wei=x cumulative=2 wei=3", StreamCharge{Wei(3), Wei(2)}},
      {": talvo-charge wei=340282366920938463463374607431768211455 cumulative=340282366920938463463374607431768211455",
       StreamCharge{Wei(max), Wei(max)}},
      {": talvo-charge wei=3 cumulative=2 wei=x", std::nullopt},
      {": talvo-charge wei=+ cumulative=2", std::nullopt},
      {": talvo-charge wei=-5 cumulative=2", std::nullopt},
      {": talvo-charge wei=+-5 cumulative=2", std::nullopt},
      {": talvo-charge wei= cumulative=2", std::nullopt},
      {": talvo-charge wei=5=6 cumulative=2", std::nullopt},
      {": talvo-charge wei=1.5 cumulative=2", std::nullopt},
      {": talvo-charge wei=340282366920938463463374607431768211456 cumulative=2", std::nullopt},
      {": talvo-charge wei=5", std::nullopt},
      {": talvo-charge cumulative=12", std::nullopt},
      {": talvo-charge WEI=5 cumulative=12", std::nullopt},
      {": talvo-charge wei=5 cumulative=12 =", std::nullopt},
      {": talvo-charge wei=5\tcumulative=12", std::nullopt},
      {": talvo-charge wei=5 cumulative=12 ", std::nullopt},
      {": talvo-charge  wei=5 cumulative=12", std::nullopt},
      {": talvo-charge wei5 cumulative=12", std::nullopt},
      {": talvo-charge ", std::nullopt},
      {": talvo-charge", std::nullopt},
      {":talvo-charge wei=5 cumulative=12", std::nullopt},
      {": Talvo-charge wei=5 cumulative=12", std::nullopt},
      {"  : talvo-charge wei=5 cumulative=12", std::nullopt},
      {"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_charge_comment(c.line), c.charge) << c.line;
}

}  // namespace
}  // namespace talvo::protocol
