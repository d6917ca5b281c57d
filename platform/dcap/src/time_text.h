// The UTC date-times of Intel's collateral ("2025-06-19T10:16:03Z").
#pragma once

#include <talvo/error.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::dcap {

// UNIX seconds of "YYYY-MM-DDThh:mm:ssZ"; anything else fails.
Result<std::int64_t> parse_utc_time(std::string_view text);

// The same form for UNIX seconds.
std::string format_utc_time(std::int64_t seconds);

}  // namespace talvo::dcap
