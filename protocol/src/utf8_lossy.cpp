#include "utf8_lossy.h"

#include <talvo/utf8.h>

#include <string_view>

namespace talvo::protocol::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Nearly every event is well-formed: one pass of the fast check, one copy.
  if (is_valid_utf8(text)) {
    out += text;
    return;
  }
  std::size_t good = 0;  // start of the well-formed run not yet appended
  std::size_t at = 0;
  while (at != text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence(text.substr(at));
    if (!sequence.valid) {
      out.append(text, good, at - good);
      out += kReplacement;
      good = at + sequence.length;
    }
    at += sequence.length;
  }
  out.append(text, good, at - good);
}

}  // namespace talvo::protocol::detail
