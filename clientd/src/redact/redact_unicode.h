// Unicode character classes as tables, read once off PCRE2's own Unicode data, so that the
// redactor's direct matchers and acceptance rules classify characters exactly as the patterns do,
// at the cost of a table lookup instead of a regular-expression search per character.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::clientd {

// A set of code points: a two-level bitmap of 256-code-point pages, where pages with the same
// contents share one leaf (most pages are all in or all out of a class).
class CodePointSet {
 public:
  // For each one-character PCRE2 class, for example "[\p{Nd}]", the code points it matches in
  // Unicode mode. Building them searches a text of every scalar value (about 4.3 MB, made once
  // for all the classes and then freed). A class that does not compile ends the process
  // ("built-in pattern is valid").
  static std::vector<CodePointSet> from_classes(const std::vector<std::string_view>& character_classes);

  // Whether any code point in [first, end) belongs to the set.
  bool any_in(char32_t first, char32_t end) const;

  bool contains(char32_t c) const {
    if (c > kLastCodePoint) return false;
    const Leaf& leaf = leaves_[page_leaf_[c >> 8]];
    return (leaf[(c >> 6) & 3] >> (c & 63)) & 1;
  }

 private:
  static CodePointSet from_class(std::string_view character_class, const std::string& all_scalar_values);

  static constexpr char32_t kLastCodePoint = 0x10FFFF;
  static constexpr std::size_t kPages = (kLastCodePoint + 1) >> 8;
  using Leaf = std::array<std::uint64_t, 4>;

  std::vector<std::uint16_t> page_leaf_;  // kPages entries
  std::vector<Leaf> leaves_;
};

}  // namespace talvo::clientd
