// Wei amounts in the gateway's answer headers (x-talvo-charge-wei, x-talvo-cumulative-wei).
#pragma once

#include <talvo/http/fields.h>
#include <talvo/protocol/amount.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::clientd {

inline constexpr std::string_view kChargeHeader = "x-talvo-charge-wei";
inline constexpr std::string_view kCumulativeHeader = "x-talvo-cumulative-wei";

// The first value of `name`: one or more ASCII digits after at most one "+", fitting in 128 bits.
// Anything else (a missing header, text that is not visible ASCII, a sign, spaces, 2^128) reads
// as absent: a gateway that writes an amount badly has not reported it.
std::optional<protocol::Wei> header_u128(const http::Fields& fields, std::string_view name);

// Plain decimal, no sign or leading zeros.
std::string u128_header_value(protocol::Wei amount);

}  // namespace talvo::clientd
