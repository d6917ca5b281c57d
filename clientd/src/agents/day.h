// The UTC day that daily spending belongs to, and dollar amounts as agents read them.
#pragma once

#include <talvo/protocol/amount.h>

#include <chrono>
#include <string>

namespace talvo::clientd {

// The UTC calendar date of `time` as "{:04}-{:02}-{:02}" (proleptic Gregorian); a time before
// 1970-01-01 00:00:00 UTC counts as 1970-01-01.
std::string utc_date(std::chrono::system_clock::time_point time);

// utc_date of the system's real-time clock now. Read afresh for every use.
std::string utc_today();

// Micro-dollars as dollars and cents, "${}.{:02}": fractions of a cent are cut off, never
// rounded (1,999,999 is "$1.99", 9,999 is "$0.00").
std::string format_usd_micros(protocol::MicroUsd amount);

}  // namespace talvo::clientd
