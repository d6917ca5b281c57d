// Text that the gateway chose, made safe to carry in an error message: the message may end up on
// the user's terminal, where control characters (escape sequences among them) would act instead
// of being read.
#pragma once

#include <string>
#include <string_view>

namespace talvo::clientd {

// Valid UTF-8 `text` with every control character (U+0000 to U+001F, U+007F, U+0080 to U+009F)
// written as "\u{hex}"; everything else unchanged.
std::string shown_text(std::string_view text);

}  // namespace talvo::clientd
