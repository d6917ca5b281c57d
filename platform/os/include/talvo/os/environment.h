// The process environment, read as UTF-8 on every system.
#pragma once

#include <optional>
#include <string>

namespace talvo::os {

// The variable's value, or nothing when it is not set. On POSIX the value is its bytes as they
// are. On Windows the UTF-16 value is converted to UTF-8, except that a lone surrogate becomes its
// generalised UTF-8 bytes (WTF-8): text that is not Unicode stays recognisable as invalid UTF-8.
std::optional<std::string> environment_variable(const char* name);

}  // namespace talvo::os
