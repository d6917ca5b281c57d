// Texts built for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace talvo::testing {

// `unit` repeated and cut to exactly `size` bytes.
inline std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// `text` as a TOML basic string, quoted and escaped: a Windows path's backslashes would
// otherwise be read as escapes.
inline std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + '"';
}

}  // namespace talvo::testing
