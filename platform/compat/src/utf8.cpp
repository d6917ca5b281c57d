#include <talvo/utf8.h>

#include <talvo/error.h>

#include <fmt/format.h>

#include <cstring>

namespace talvo {

namespace {

// ASCII is most of what the daemon checks (JSON, configuration, event streams): blocks of it are
// passed over with two 64-bit loads instead of sixteen byte tests.
constexpr std::size_t kAsciiBlock = 16;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

bool is_ascii_block(const unsigned char* p) noexcept {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::memcpy(&first, p, sizeof first);
  std::memcpy(&second, p + sizeof first, sizeof second);
  return ((first | second) & kHighBits) == 0;
}

// What a lead byte allows: the sequence's length (0 for a byte that starts none, 1 for ASCII)
// and the range of its second byte; the bytes after the second are 80..BF. Branches rather than a
// table: text in one script takes the same branch each time, so the next character's position is
// predicted instead of waiting on a load.
struct LeadRule {
  std::uint8_t length;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr LeadRule rule_for(unsigned lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // below A0 is an overlong form
  if (lead == 0xED) return {3, 0x80, 0x9F};  // above 9F are the surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // below 90 is an overlong form
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // above 8F is past U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};  // continuation bytes, C0, C1 and F5..FF
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether a well-formed multi-byte sequence, as `rule` (of the byte at `p`) describes it, starts
// at `p` within `available` bytes.
bool is_valid_sequence(const unsigned char* p, std::size_t available, const LeadRule& rule) noexcept {
  if (rule.length == 0 || available < rule.length || p[1] < rule.low || p[1] > rule.high) return false;
  if (rule.length >= 3 && !is_continuation(p[2])) return false;
  return rule.length < 4 || is_continuation(p[3]);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    if (*p >= 0x80) {
      const LeadRule rule = rule_for(*p);
      if (!is_valid_sequence(p, static_cast<std::size_t>(end - p), rule)) return false;
      p += rule.length;
    } else if (static_cast<std::size_t>(end - p) >= kAsciiBlock && is_ascii_block(p)) {
      p += kAsciiBlock;
    } else {
      // Up to the next byte that is not ASCII: within this block when the block test failed.
      do ++p;
      while (p != end && *p < 0x80);
    }
  }
  return true;
}

Utf8Sequence utf8_sequence(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const LeadRule rule = rule_for(*p);
  if (rule.length <= 1) return {1, rule.length == 1};
  if (is_valid_sequence(p, text.size(), rule)) return {rule.length, true};
  // The maximal subpart: the lead byte, the second byte when in the rule's range, then as many
  // continuation bytes as follow (fewer than would complete the sequence).
  if (text.size() < 2 || p[1] < rule.low || p[1] > rule.high) return {1, false};
  std::size_t length = 2;
  while (length < rule.length && length < text.size() && is_continuation(p[length])) ++length;
  return {length, false};
}

void append_utf8(std::string& out, char32_t c) {
  if (!is_scalar_value(c)) panic(fmt::format("no UTF-8 form for U+{:X}", static_cast<std::uint32_t>(c)));
  char bytes[4];
  const std::size_t length = utf8_length(c);
  if (length == 1) {
    bytes[0] = static_cast<char>(c);
  } else {
    // Six bits per continuation byte, from the last; the lead byte carries the length.
    static constexpr unsigned char kLeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
    char32_t rest = c;
    for (std::size_t i = length - 1; i > 0; --i) {
      bytes[i] = static_cast<char>(0x80 | (rest & 0x3F));
      rest >>= 6;
    }
    bytes[0] = static_cast<char>(kLeadMarks[length] | rest);
  }
  out.append(bytes, length);
}

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

}  // namespace talvo
