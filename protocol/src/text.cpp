#include <talvo/protocol/text.h>

#include "utf8_lossy.h"

#include <fmt/format.h>

#include <cstdint>

namespace talvo::protocol {

namespace {

// Decodes one UTF-8 sequence at `text[at]`; gives its length and code point, or length 0 when
// the bytes there are not a well-formed sequence.
struct Decoded {
  std::size_t length;
  char32_t code_point;
};

Decoded decode_one(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (at + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {length, cp};
}

}  // namespace

std::string quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decode_one(text, at);
    if (d.length == 0) {
      out += "\\u{fffd}";
      ++at;
      continue;
    }
    char32_t cp = d.code_point;
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  out += '"';
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  detail::append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace talvo::protocol
