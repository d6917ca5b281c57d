// The small rules of the chat road: amounts in the gateway's headers and the idle-receipt tick.
#include "chat/header_amount.h"
#include "chat/receipt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvo::clientd {
namespace {

// The header is read as an optional '+' followed by decimal digits, leading zeros allowed, up to
// 2^128-1. One more than that is refused, and so is any sign, space, hex prefix or byte that is
// not a digit.
TEST(HeaderAmount, OnlyPlainDecimalsWithinOneHundredTwentyEightBitsAreRead) {
  struct Case {
    std::string value;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"0", "0"},
      {"12345", "12345"},
      {"+7", "7"},
      {"007", "7"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Two headers differ only in case. The result always follows the first one, even when it is
    // unreadable, so the later "9" is never used in its place.
    const auto read = header_u128({{"X-Talvo-Charge-Wei", c.value}, {"x-talvo-charge-wei", "9"}}, kChargeHeader);
    EXPECT_EQ(read ? std::optional(read->to_string()) : std::nullopt, c.read);
  }
  // With no header at all, the result is none.
  EXPECT_FALSE(header_u128({}, kChargeHeader));
  // Values are written back as plain decimal, with no separators or prefix.
  EXPECT_EQ(u128_header_value(protocol::Wei(1'000)), "1000");
}

// The tick is the idle time divided by four, in milliseconds, with a floor of 1 s. For example, 30
// s gives 7500 ms, 5 s gives 1250 ms, 1 s and 4 s both give 1000 ms, and 3601 s gives 900250 ms
// with no rounding.
TEST(IdleReceipt, TickIsAQuarterOfTheIdleTimeAndAtLeastOneSecond) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::uint64_t, milliseconds>> cases = {
      {30, milliseconds(7'500)}, {5, milliseconds(1'250)}, {8, milliseconds(2'000)},
      {1, milliseconds(1'000)},  {4, milliseconds(1'000)}, {3'601, milliseconds(900'250)},
  };
  for (const auto& [seconds, tick] : cases) EXPECT_EQ(idle_receipt_tick(Seconds(seconds)), tick) << seconds;
}

}  // namespace
}  // namespace talvo::clientd
