// The amount rule `Raw` of the price list and the state file: an unsigned 128-bit amount written
// either as a JSON string of decimal digits or as a JSON integer.
#pragma once

#include <talvo/protocol/amount.h>
#include <talvo/protocol/json_records.h>

namespace talvo::protocol {

// The message for a value that is neither a string nor an integer from 0 to 2^64 - 1.
inline constexpr std::string_view kRawNoVariant = "data did not match any variant of untagged enum Raw";

// Reads one amount at the reader, trying in this order:
// 1. a JSON string: parse_u128_decimal's rule (one optional leading "+", then only digits 0-9,
//    leading zeros allowed, at most 2^128 - 1); its failures give "cannot parse integer from empty
//    string", "invalid digit found in string" or "number too large to fit in target type";
// 2. a JSON integer from 0 to 2^64 - 1, taken unchanged;
// 3. anything else (a larger integer, a negative number, a fraction or exponent, true, false,
//    null, an object, an array) gives kRawNoVariant.
// The value is read whole first, so a syntax error inside it wins. Faults are unplaced: the
// enclosing object places them after the value (see json_records.h).
ReadResult<U128> deserialize_raw_amount(Reader& value);

// The same rule and messages for an amount that was held back first.
ReadResult<U128> deserialize_raw_amount_content(const HeldValue& value);

}  // namespace talvo::protocol
