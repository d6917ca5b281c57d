// The quoted string of the errors' debug forms, shared by every error type of the library.
#pragma once

#include <string>
#include <string_view>

namespace talvo::protocol {

// A string literal: quotes and backslashes escaped, \n \r \t, other control characters as \u{..}.
std::string debug_quoted(std::string_view text);

}  // namespace talvo::protocol
