#include <talvo/protocol/usd.h>

#include <gtest/gtest.h>

#include <string>

namespace talvo::protocol {
namespace {

TEST(ParseUsdMicros, ReadsDollarAmounts) {
  struct Case {
    std::string text;
    U128 micros;
  };
  const U128 max_dollars = kU128Max / kMicrosPerDollar;
  const Case cases[] = {
      {"0", 0},
      {"12.5", 12'500'000},
      {"0.000001", 1},
      {"1.000000", 1'000'000},
      {"7", 7'000'000},
      {"$7", 7'000'000},
      {"$$$7", 7'000'000},
      {" $7 ", 7'000'000},
      {"\t7\n", 7'000'000},
      {"\u00a0\u30007.25\u2028", 7'250'000},
      {"007.50", 7'500'000},
      {"18446744073709551616", (U128{1} << 64) * kMicrosPerDollar},
      {"000000000000000000000000000000000000000000000000000001", 1'000'000},
      // The largest integer part whose micro-dollars fit, with the largest fraction that fits.
      {format_u128(max_dollars) + "." + format_u128(kU128Max % kMicrosPerDollar), kU128Max},
  };
  for (const auto& c : cases) {
    auto micros = parse_usd_micros(c.text);
    ASSERT_TRUE(micros) << c.text;
    EXPECT_TRUE(micros->value() == c.micros) << c.text << " gave " << micros->to_string();
  }
}

TEST(ParseUsdMicros, FailuresCarryTheTextAsGiven) {
  const U128 max_dollars = kU128Max / kMicrosPerDollar;
  const std::string cases[] = {
      "",
      " ",
      "$",
      "$ 7",
      ".5",
      "5.",
      "1.0000001",
      "-1",
      "+1",
      "1,000",
      "1.2.3",
      "1e3",
      "0x10",
      "7$",
      "1 000",
      " 12.5 x",
      "\xff",
      "\xef\xbc\x97",  // a full-width digit 7
      // 2^128 dollars, and the first micro-dollar amount past 2^128 - 1.
      "340282366920938463463374607431768211456",
      format_u128(max_dollars + 1),
      format_u128(max_dollars) + "." + format_u128(kU128Max % kMicrosPerDollar + 1),
      std::string("7\0", 2),
  };
  for (const auto& text : cases) {
    auto micros = parse_usd_micros(text);
    ASSERT_FALSE(micros) << text;
    EXPECT_EQ(micros.error(), ProtocolError::malformed_amount(text));
  }
  EXPECT_EQ(parse_usd_micros(" 1,5 ").error().display(), "malformed amount:  1,5 ");
}

}  // namespace
}  // namespace talvo::protocol
