#include "redact/redact_unicode.h"

#include "redact/redact_chars.h"
#include "redact/redact_regex.h"

#include <talvo/error.h>
#include <talvo/utf8.h>

#include <fmt/format.h>

#include <map>
#include <string>

namespace talvo::clientd {

namespace {

constexpr char32_t kSurrogatesBegin = 0xD800;
constexpr char32_t kSurrogatesEnd = 0xE000;
constexpr char32_t kCodePointsEnd = 0x110000;

// Every scalar value in order, UTF-8 encoded: about 4.3 MB, searched once per class.
std::string all_scalar_values() {
  std::string out;
  out.reserve(4 * 1024 * 1024 + 512 * 1024);
  for (char32_t c = 0; c < kCodePointsEnd; ++c) {
    if (c == kSurrogatesBegin) c = kSurrogatesEnd;
    talvo::append_utf8(out, c);
  }
  return out;
}

// The code point at a byte offset of all_scalar_values(); the encoding lengths step at fixed
// code points, so this is arithmetic rather than a search.
char32_t code_point_at(std::size_t offset) {
  constexpr std::size_t kTwoByteStart = 0x80;
  constexpr std::size_t kThreeByteStart = kTwoByteStart + 2 * (0x800 - 0x80);
  constexpr std::size_t kAfterSurrogates = kThreeByteStart + 3 * (kSurrogatesBegin - 0x800);
  constexpr std::size_t kFourByteStart = kAfterSurrogates + 3 * (0x10000 - kSurrogatesEnd);
  if (offset < kTwoByteStart) return static_cast<char32_t>(offset);
  if (offset < kThreeByteStart) return static_cast<char32_t>(0x80 + (offset - kTwoByteStart) / 2);
  if (offset < kAfterSurrogates) return static_cast<char32_t>(0x800 + (offset - kThreeByteStart) / 3);
  if (offset < kFourByteStart) return static_cast<char32_t>(kSurrogatesEnd + (offset - kAfterSurrogates) / 3);
  return static_cast<char32_t>(0x10000 + (offset - kFourByteStart) / 4);
}

[[noreturn]] void invalid_class(std::string_view character_class, const std::string& why) {
  panic(fmt::format("built-in pattern is valid: {}: {}", character_class, why));
}

}  // namespace

std::vector<CodePointSet> CodePointSet::from_classes(const std::vector<std::string_view>& character_classes) {
  const std::string text = all_scalar_values();
  std::vector<CodePointSet> sets;
  sets.reserve(character_classes.size());
  for (auto character_class : character_classes) sets.push_back(from_class(character_class, text));
  return sets;
}

CodePointSet CodePointSet::from_class(std::string_view character_class, const std::string& text) {
  auto regex = Regex::compile(std::string(character_class) + "+", MatchBudget::Unlimited);
  if (!regex) invalid_class(character_class, regex.error().chain_text());

  std::vector<Leaf> pages(kPages, Leaf{});
  std::size_t pos = 0;
  for (;;) {
    auto found = regex->find_at(text, pos);
    if (!found) invalid_class(character_class, found.error().chain_text());
    if (!*found) break;
    const MatchSpan run = **found;
    if (run.end <= run.start) invalid_class(character_class, "the class matched an empty run");
    for (std::size_t at = run.start; at < run.end;) {
      char32_t c = code_point_at(at);
      pages[c >> 8][(c >> 6) & 3] |= std::uint64_t{1} << (c & 63);
      at += talvo::utf8_length(c);
    }
    pos = run.end;
  }

  CodePointSet set;
  set.page_leaf_.reserve(kPages);
  std::map<Leaf, std::uint16_t> leaf_index;
  for (const Leaf& page : pages) {
    auto [it, added] = leaf_index.try_emplace(page, static_cast<std::uint16_t>(set.leaves_.size()));
    if (added) set.leaves_.push_back(page);
    set.page_leaf_.push_back(it->second);
  }
  return set;
}

bool CodePointSet::any_in(char32_t first, char32_t end) const {
  for (char32_t c = first; c < end && c <= kLastCodePoint;) {
    const Leaf& leaf = leaves_[page_leaf_[c >> 8]];
    if ((c & 0xFF) == 0 && end - c >= 0x100) {
      if (leaf != Leaf{}) return true;
      c += 0x100;
      continue;
    }
    if (contains(c)) return true;
    ++c;
  }
  return false;
}

}  // namespace talvo::clientd
