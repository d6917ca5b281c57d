// The log target of the chat road's lines: they are the local API server's.
#pragma once

#include <string_view>

namespace talvo::clientd {

inline constexpr std::string_view kLogTarget = "talvo_clientd::server";

}  // namespace talvo::clientd
