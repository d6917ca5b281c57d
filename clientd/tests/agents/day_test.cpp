/*
 * Tests format_usd_micros, which writes millionths of a dollar as dollars and whole cents and
 * drops the rest, and utc_date and utc_today, which turn a clock reading into a YYYY-MM-DD date in
 * UTC.
 */
#include "agents/day.h"

#include <gtest/gtest.h>

#include <chrono>

namespace talvo::clientd {
namespace {

using protocol::MicroUsd;
using std::chrono::system_clock;

TEST(FormatUsdMicros, CutsFractionsOfACent) {
  const struct {
    protocol::U128 micros;
    std::string_view text;
  } cases[] = {
      {0, "$0.00"},
      {1, "$0.00"},
      {9'999, "$0.00"},
      {10'000, "$0.01"},
      {999'999, "$0.99"},
      {1'000'000, "$1.00"},
      {1'999'999, "$1.99"},
      {1'234'567, "$1.23"},
      {5'000'000, "$5.00"},
      {10'000'000, "$10.00"},
      {protocol::kU128Max, "$340282366920938463463374607431768.21"},
  };
  // Cents are truncated, not rounded: 1'234'567 micros is 1 dollar and 234'567 micros, and 234'567
  // / 10'000 gives 23 cents, so $1.23.
  for (const auto& c : cases)
    EXPECT_EQ(format_usd_micros(MicroUsd(c.micros)), c.text) << protocol::format_u128(c.micros);
}

system_clock::time_point at(std::chrono::microseconds since_epoch) { return system_clock::time_point(since_epoch); }

TEST(UtcDate, TurnsAtMidnightUtcAndStartsIn1970) {
  using namespace std::chrono;
  // A day in microseconds, so the cases can step one microsecond either side of midnight: day - 1
  // us is still 1970-01-01, and day itself is 1970-01-02.
  const microseconds day = hours(24);
  const struct {
    system_clock::time_point time;
    std::string_view date;
  } cases[] = {
      {at(microseconds(0)), "1970-01-01"},
      {at(day - microseconds(1)), "1970-01-01"},
      {at(day), "1970-01-02"},
      {at(-microseconds(1)), "1970-01-01"},  // before 1970 counts as its first day
      {at(-day * 400), "1970-01-01"},
      {at(seconds(951'782'400)), "2000-02-29"},
      {at(seconds(1'735'689'599) + microseconds(999'999)), "2024-12-31"},
      {at(seconds(1'735'689'600)), "2025-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_date(c.time), c.date) << c.time.time_since_epoch().count();
}

TEST(UtcDate, TodayIsTheDateOfTheSystemClock) {
  // Taken around the call, so that a midnight in between still leaves one of them equal.
  const auto before = utc_date(system_clock::now());
  const auto today = utc_today();
  const auto after = utc_date(system_clock::now());
  EXPECT_TRUE(today == before || today == after) << today;
}

}  // namespace
}  // namespace talvo::clientd
