#include <talvo/protocol/amount.h>

#include <gtest/gtest.h>

namespace talvo::protocol {
namespace {

const char* kU128MaxText = "340282366920938463463374607431768211455";

TEST(Amount, ParsesUnsignedDecimals) {
  struct Case {
    const char* text;
    talvo::expected<U128, DecimalError> result;
  };
  const Case cases[] = {
      {"0", U128{0}},
      {"+5", U128{5}},
      {"000123", U128{123}},
      {kU128MaxText, kU128Max},
      {"0000340282366920938463463374607431768211455", kU128Max},
      {"", talvo::unexpected(DecimalError::Empty)},
      {"+", talvo::unexpected(DecimalError::InvalidDigit)},
      {"-", talvo::unexpected(DecimalError::InvalidDigit)},
      {"-1", talvo::unexpected(DecimalError::InvalidDigit)},
      {"++1", talvo::unexpected(DecimalError::InvalidDigit)},
      {" 1", talvo::unexpected(DecimalError::InvalidDigit)},
      {"1.0", talvo::unexpected(DecimalError::InvalidDigit)},
      {"1e3", talvo::unexpected(DecimalError::InvalidDigit)},
      {"\xef\xbc\x91", talvo::unexpected(DecimalError::InvalidDigit)},  // full-width digit one
      {"340282366920938463463374607431768211456", talvo::unexpected(DecimalError::Overflow)},
      {"9999999999999999999999999999999999999999", talvo::unexpected(DecimalError::Overflow)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u128_decimal(c.text), c.result);
  }
}

TEST(Amount, U64BoundaryAndMessages) {
  EXPECT_EQ(parse_u64_decimal("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64_decimal("18446744073709551616"), talvo::unexpected(DecimalError::Overflow));
  EXPECT_EQ(parse_u128_decimal("18446744073709551616"), U128{1} << 64);
  EXPECT_EQ(decimal_error_message(DecimalError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(decimal_error_message(DecimalError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(decimal_error_message(DecimalError::Overflow), "number too large to fit in target type");
}

TEST(Amount, FormatsWithoutLeadingZeros) {
  EXPECT_EQ(format_u128(0), "0");
  EXPECT_EQ(format_u128(10), "10");
  EXPECT_EQ(format_u128(U128{1} << 64), "18446744073709551616");
  EXPECT_EQ(format_u128(kU128Max), kU128MaxText);
}

TEST(Amount, SaturatingAndCheckedArithmetic) {
  EXPECT_TRUE(saturating_add(kU128Max, 1) == kU128Max);
  EXPECT_TRUE(saturating_add(kU128Max - 1, 1) == kU128Max);
  EXPECT_TRUE(saturating_add(2, 3) == 5);
  EXPECT_FALSE(checked_add(kU128Max, 1).has_value());
  EXPECT_FALSE(checked_mul(U128{1} << 64, U128{1} << 64).has_value());
  EXPECT_TRUE(checked_mul(U128{1} << 63, 2) == U128{1} << 64);
  EXPECT_TRUE(checked_mul(0, kU128Max) == U128{0});
}

}  // namespace
}  // namespace talvo::protocol
