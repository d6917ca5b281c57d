// Runs against whichever implementation talvo/expected.h selects, and once more against our own
// (the one clang builds use) through TALVO_FORCE_OWN_EXPECTED in a separate test binary.
#include <talvo/expected.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

talvo::expected<int, std::string> half(int n) {
  if (n % 2 != 0) return talvo::unexpected(std::string("odd"));
  return n / 2;
}

TEST(Expected, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_THROW((void)bad.value(), talvo::bad_expected_access<std::string>);
  EXPECT_EQ(half(6), 3);
  EXPECT_EQ(half(5), talvo::unexpected(std::string("odd")));
}

TEST(Expected, HoldsMoveOnlyValuesAndVoid) {
  talvo::expected<std::unique_ptr<int>, int> owned(std::make_unique<int>(5));
  ASSERT_TRUE(owned);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 5);
  talvo::expected<void, int> done;
  EXPECT_TRUE(done);
  talvo::expected<void, int> refused = talvo::unexpected(7);
  EXPECT_EQ(refused.error(), 7);
}

}  // namespace
