/*
 * utc_date floors a time point to whole days and clamps pre-epoch times to the epoch day.
 * format_usd_micros splits micro-dollars by integer division, so fractions of a cent are cut off.
 */
#include "agents/day.h"

#include <fmt/format.h>

namespace talvo::clientd {

std::string utc_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor<days> would give negative times earlier days, so every pre-epoch time is clamped to the
  // epoch instead.
  const auto day = time < system_clock::time_point{} ? sys_days{} : floor<days>(time);
  const year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string utc_today() { return utc_date(std::chrono::system_clock::now()); }

std::string format_usd_micros(protocol::MicroUsd amount) {
  const protocol::U128 micros = amount.value();
  const protocol::U128 dollars = micros / 1'000'000;
  // For 1,999,999 micros: 1,999,999 / 10,000 = 199, and 199 % 100 = 99, giving 99 cents. Dollars
  // are 1,999,999 / 1,000,000 = 1, so the result is "$1.99".
  const auto cents = static_cast<unsigned>(micros / 10'000 % 100);
  return fmt::format("${}.{:02}", protocol::format_u128(dollars), cents);
}

}  // namespace talvo::clientd
