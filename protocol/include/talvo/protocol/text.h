// Text helpers shared by every error message and log field of the project.
#pragma once

#include <string>
#include <string_view>

namespace talvo::protocol {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` as a double-quoted string literal, the way messages, log fields and debug forms quote
// values: \" \\ \n \r \t \0, and \u{hex} for every other control character (U+0000 to U+001F,
// U+007F, U+0080 to U+009F). Bytes that are not valid UTF-8 are shown as \u{fffd}, so the result
// is always valid UTF-8 on one line.
std::string quote_literal(std::string_view text);

}  // namespace talvo::protocol
