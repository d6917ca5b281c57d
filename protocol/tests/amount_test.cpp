#include <talvo/protocol/amount.h>

#include <gtest/gtest.h>

#include <type_traits>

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

// Wei and micro-dollars never stand in for each other, and a bare number becomes either only by
// an explicit construction.
static_assert(!std::is_convertible_v<Wei, MicroUsd> && !std::is_constructible_v<MicroUsd, Wei>);
static_assert(!std::is_convertible_v<MicroUsd, Wei> && !std::is_constructible_v<Wei, MicroUsd>);
static_assert(!std::is_convertible_v<U128, Wei> && !std::is_convertible_v<int, MicroUsd>);

TEST(MoneyTypes, ArithmeticAndTextAtTheBounds) {
  using Op = std::optional<Wei> (*)(Wei, Wei);
  const Op add = [](Wei a, Wei b) { return a.checked_add(b); };
  const Op sub = [](Wei a, Wei b) { return a.checked_sub(b); };
  const Op saturating_add = [](Wei a, Wei b) { return std::optional<Wei>(a.saturating_add(b)); };
  const Op saturating_sub = [](Wei a, Wei b) { return std::optional<Wei>(a.saturating_sub(b)); };
  const Op times = [](Wei a, Wei b) { return a.checked_mul(b.value()); };
  const Wei max = Wei::max();
  struct Case {
    const char* name;
    Op op;
    Wei a, b;
    std::optional<Wei> expected;
  };
  const Case cases[] = {
      {"sum", add, Wei(2), Wei(3), Wei(5)},
      {"sum reaching the largest value", add, max.saturating_sub(Wei(1)), Wei(1), max},
      {"checked sum past the largest value", add, max, Wei(1), std::nullopt},
      {"saturating sum past the largest value", saturating_add, max, max, max},
      {"saturating sum below it", saturating_add, Wei(7), Wei(8), Wei(15)},
      {"difference", sub, Wei(5), Wei(3), Wei(2)},
      {"checked difference below zero", sub, Wei(3), Wei(5), std::nullopt},
      {"saturating difference below zero", saturating_sub, Wei(3), Wei(5), Wei(0)},
      {"product", times, Wei(U128{1} << 63), Wei(2), Wei(U128{1} << 64)},
      {"product past the largest value", times, Wei(U128{1} << 64), Wei(U128{1} << 64), std::nullopt},
      {"product with zero", times, Wei(0), max, Wei(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.op(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), c.expected->to_string());
    }
  }

  struct Text {
    const char* text;
    std::optional<const char*> formatted;  // nothing when parsing fails
  };
  const Text texts[] = {
      {"0", "0"},
      {"+0", "0"},
      {"0001", "1"},
      {"18446744073709551616", "18446744073709551616"},
      {kU128MaxText, kU128MaxText},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.text);
    auto wei = Wei::parse(c.text);
    auto micros = MicroUsd::parse(c.text);
    ASSERT_EQ(wei.has_value(), c.formatted.has_value());
    ASSERT_EQ(micros.has_value(), c.formatted.has_value());
    if (wei) {
      EXPECT_EQ(wei->to_string(), *c.formatted);
      EXPECT_EQ(micros->to_string(), *c.formatted);
    }
  }
  EXPECT_EQ(MicroUsd::parse("340282366920938463463374607431768211456").error(), DecimalError::Overflow);
  EXPECT_TRUE(Wei(1) < Wei(2) && MicroUsd(3) == MicroUsd(3));
}

}  // namespace
}  // namespace talvo::protocol
