#include "tee/shown_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace talvo::clientd {

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && (static_cast<std::uint8_t>(text[i + 1]) & 0xe0) == 0x80) {
      // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint8_t>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace talvo::clientd
