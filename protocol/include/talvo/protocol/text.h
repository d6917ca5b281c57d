// Quoting shared by every error message and log field of the project.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvo::protocol {

// `text` as a double-quoted string literal, the way messages, log fields and debug forms quote
// values: \" \\ \n \r \t \0, and \u{hex} for every other control character (U+0000 to U+001F,
// U+007F, U+0080 to U+009F). Bytes that are not valid UTF-8 are shown as \u{fffd}, so the result
// is always valid UTF-8 on one line.
std::string quote_literal(std::string_view text);

// Bytes read as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace talvo::protocol
