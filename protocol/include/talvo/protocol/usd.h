// US-dollar amounts of the configuration (the agents' daily caps) as integer micro-dollars.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/error.h>

#include <string_view>

namespace talvo::protocol {

inline constexpr U128 kMicrosPerDollar = 1'000'000;

// Reads a dollar amount such as "12.5", "$7" or " 0.000001 " into micro-dollars.
// Unicode white space around the text and any number of leading "$" are ignored; then come one
// or more ASCII digits and optionally "." with one to six digits. No sign, no separators, no
// exponent. Fails with MalformedAmount carrying `text` exactly as given (untrimmed), also when
// the value does not fit in 128 bits.
talvo::expected<MicroUsd, ProtocolError> parse_usd_micros(std::string_view text);

}  // namespace talvo::protocol
