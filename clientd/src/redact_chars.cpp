#include "redact_chars.h"

#include "redact_regex.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstdio>

namespace talvo::clientd {

namespace {

constexpr std::size_t kMaxUtf8Length = 4;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes a strict UTF-8 sequence at the front of `bytes`, or nothing when it is not one.
std::optional<DecodedChar> decode_valid(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return DecodedChar{b0, 1};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(b)) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return DecodedChar{value, size};
}

const Regex& alphanumeric_class() {
  static const Regex regex = [] {
    auto compiled = Regex::compile(R"([\p{Alphabetic}\p{Nd}\p{Nl}\p{No}])", MatchBudget::Unlimited);
    if (!compiled) {
      std::fprintf(stderr, "built-in pattern is valid: %s\n", compiled.error().chain_text().c_str());
      std::abort();
    }
    return *std::move(compiled);
  }();
  return regex;
}

}  // namespace

std::optional<DecodedChar> char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  if (auto decoded = decode_valid(text.substr(offset, kMaxUtf8Length))) return decoded;
  return DecodedChar{kReplacementCharacter, 1};
}

std::optional<DecodedChar> char_before(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset > text.size()) return std::nullopt;
  for (std::size_t size = 1; size <= kMaxUtf8Length && size <= offset; ++size) {
    auto b = static_cast<unsigned char>(text[offset - size]);
    if (is_continuation(b)) continue;
    auto decoded = decode_valid(text.substr(offset - size, size));
    if (decoded && decoded->size == size) return decoded;
    break;
  }
  return DecodedChar{kReplacementCharacter, 1};
}

std::pair<std::optional<char32_t>, std::optional<char32_t>> char_pair_at(std::string_view text, std::size_t offset) {
  std::pair<std::optional<char32_t>, std::optional<char32_t>> pair;
  auto first = char_at(text, offset);
  if (!first) return pair;
  pair.first = first->value;
  if (auto second = char_at(text, offset + first->size)) pair.second = second->value;
  return pair;
}

std::string encode_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == kReplacementCharacter || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  // A one-character search cannot run out of engine resources; should it fail all the same, the
  // character counts as not alphanumeric, which only ever lets more matches be redacted.
  auto found = alphanumeric_class().find_at(encode_utf8(c), 0);
  return found && found->has_value();
}

}  // namespace talvo::clientd
