#include "redact/redact_custom.h"

#include "redact/redact_chars.h"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

namespace talvo::clientd {

namespace {

// The word class of the detectors, as the members of a class and as whole classes.
constexpr std::string_view kWordMembers = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
const std::string kWord = fmt::format("[{}]", kWordMembers);
const std::string kNonWord = fmt::format("[^{}]", kWordMembers);
const std::string kBoundary = fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", kWord);
const std::string kNonBoundary = fmt::format("(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", kWord);
// PCRE2's start and end of a word, "\b(?=\w)" and "\b(?<=\w)".
const std::string kWordStart = fmt::format("(?<!{0})(?={0})", kWord);
const std::string kWordEnd = fmt::format("(?<={0})(?!{0})", kWord);

constexpr std::size_t kItemsPerCallout = 64;

// The newline conventions that a pattern may choose with a leading verb; they end the comments
// of the extended mode.
enum class Newline { lf, cr, crlf, anycrlf, any, nul };

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

enum class ItemKind { plain, subroutine_call };

class PatternRewriter {
 public:
  PatternRewriter(std::string_view pattern, bool word_class) : p_(pattern), word_class_(word_class) {}

  std::string run() {
    groups_.push_back(Group{});
    while (i_ < p_.size()) step();
    end_alternative();
    return std::move(out_);
  }

 private:
  struct Group {
    bool extended = false;  // the extended mode (x) as the group began
    bool later_alternative = false;
    bool first_item_pending = false;
    std::size_t items = 0;  // in the current alternative
  };

  bool extended() const { return extended_; }
  char at(std::size_t i) const { return i < p_.size() ? p_[i] : '\0'; }
  bool starts_with(std::string_view s) const { return p_.substr(i_).starts_with(s); }

  void copy(std::size_t n) {
    out_.append(p_.substr(i_, n));
    i_ = std::min(p_.size(), i_ + n);
  }
  // Copies up to and including the first `end` at or after `i_ + skip`, or to the end.
  void copy_through(char end, std::size_t skip = 0) {
    const std::size_t found = p_.find(end, i_ + skip);
    copy(found == std::string_view::npos ? p_.size() - i_ : found - i_ + 1);
  }
  std::size_t char_length(std::size_t i) const { return i < p_.size() ? decode_char(p_, i).size : 0; }

  void callout(std::uint32_t number) {
    out_ += fmt::format("(?C{})", number);
    since_callout_ = 0;
  }

  void step() {
    if (extended() && skip_space()) return;
    switch (p_[i_]) {
      case '\\': escape(); return;
      case '[': char_class(); return;
      case '(': open_paren(); return;
      case ')': close_group(); return;
      case '|': alternative(); return;
      default:
        copy(char_length(i_));
        after_item(ItemKind::plain);
        return;
    }
  }

  // The length of the newline at `i`, or 0.
  std::size_t newline_at(std::size_t i) const {
    const char c = at(i);
    switch (newline_) {
      case Newline::lf: return c == '\n' ? 1 : 0;
      case Newline::cr: return c == '\r' ? 1 : 0;
      case Newline::crlf: return c == '\r' && at(i + 1) == '\n' ? 2 : 0;
      case Newline::nul: return i < p_.size() && c == '\0' ? 1 : 0;
      case Newline::anycrlf: return c == '\r' ? (at(i + 1) == '\n' ? 2 : 1) : c == '\n' ? 1 : 0;
      case Newline::any: {
        if (c == '\r') return at(i + 1) == '\n' ? 2 : 1;
        if (c == '\n' || c == '\v' || c == '\f') return 1;
        if (i >= p_.size()) return 0;
        const char32_t u = decode_char(p_, i).value;
        return u == 0x85 || u == 0x2028 || u == 0x2029 ? decode_char(p_, i).size : 0;
      }
    }
    return 0;
  }

  // The white space that the extended mode skips (Unicode's Pattern_White_Space): its length.
  std::size_t space_at(std::size_t i) const {
    if (i >= p_.size()) return 0;
    const DecodedChar c = decode_char(p_, i);
    const bool space = (c.value >= 0x09 && c.value <= 0x0D) || c.value == 0x20 || c.value == 0x85 ||
                       c.value == 0x200E || c.value == 0x200F || c.value == 0x2028 || c.value == 0x2029;
    return space ? c.size : 0;
  }

  // Copies the white space and "#" comments of the extended mode at the position; whether any.
  bool skip_space() {
    bool skipped = false;
    while (i_ < p_.size()) {
      if (const std::size_t n = space_at(i_)) {
        copy(n);
      } else if (p_[i_] == '#') {
        std::size_t end = i_;
        while (end < p_.size() && newline_at(end) == 0) ++end;
        copy(end - i_ + newline_at(end));
      } else {
        break;
      }
      skipped = true;
    }
    return skipped;
  }

  // "{n}", "{n,}" or "{n,m}" at `i`: its length, or 0 (then '{' is a literal).
  std::size_t brace_quantifier_at(std::size_t i) const {
    std::size_t j = i + 1;
    const std::size_t digits = j;
    while (is_digit(at(j))) ++j;
    if (j == digits) return 0;
    if (at(j) == ',') {
      ++j;
      while (is_digit(at(j))) ++j;
    }
    return at(j) == '}' ? j - i + 1 : 0;
  }

  // Copies the quantifier that follows an item, with its possessive or lazy mark; whether any.
  bool quantifier() {
    for (;;) {
      if (extended() && skip_space()) continue;
      if (starts_with("(?#")) {
        copy_through(')');
        continue;
      }
      break;
    }
    const char c = at(i_);
    std::size_t n = 0;
    if (c == '*' || c == '+' || c == '?') {
      n = 1;
    } else if (c == '{') {
      n = brace_quantifier_at(i_);
    }
    if (n == 0 || i_ >= p_.size()) return false;
    copy(n);
    if (at(i_) == '+' || at(i_) == '?') copy(1);
    return true;
  }

  void after_item(ItemKind kind) {
    const bool quantified = quantifier();
    Group& group = groups_.back();
    bool wanted = quantified || kind == ItemKind::subroutine_call || group.first_item_pending;
    group.first_item_pending = false;
    ++group.items;
    if (++since_callout_ >= kItemsPerCallout) wanted = true;
    if (wanted) callout(kWorkCallout);
  }

  // An empty alternative after the first one: the engine can come to it again and again.
  void end_alternative() {
    const Group& group = groups_.back();
    if (group.later_alternative && group.items == 0) callout(kWorkCallout);
  }

  void alternative() {
    end_alternative();
    copy(1);
    Group& group = groups_.back();
    group.later_alternative = true;
    group.first_item_pending = true;
    group.items = 0;
  }

  void open_group(std::size_t opening_length, bool extended_inside) {
    copy(opening_length);
    groups_.push_back(Group{.extended = extended_});
    extended_ = extended_inside;
  }

  void close_group() {
    if (groups_.size() == 1) {  // unbalanced: not in a pattern that compiles
      copy(1);
      return;
    }
    end_alternative();
    copy(1);
    extended_ = groups_.back().extended;
    groups_.pop_back();
    after_item(ItemKind::plain);
  }

  void open_paren() {
    const char second = at(i_ + 1);
    if (second == '*') return open_verb();
    if (second != '?') return open_group(1, extended_);
    const char third = at(i_ + 2);
    switch (third) {
      case '#': copy_through(')'); return;
      case 'C': open_callout(); return;
      case ':':
      case '|':
      case '>':
      case '=':
      case '!': open_group(3, extended_); return;
      case '<':
        if (at(i_ + 3) == '=' || at(i_ + 3) == '!') return open_group(4, extended_);
        return open_named_group('>');
      case '\'': return open_named_group('\'');
      case 'P':
        if (at(i_ + 3) == '<') return open_named_group('>');
        if (at(i_ + 3) == '=') return backreference([this] { copy_through(')'); });
        copy_through(')');  // "(?P>name)"
        return after_item(ItemKind::subroutine_call);
      case '&':
      case 'R': copy_through(')'); return after_item(ItemKind::subroutine_call);
      case '(': return open_condition();
      default: break;
    }
    if (is_digit(third) || ((third == '+' || third == '-') && is_digit(at(i_ + 3)))) {
      copy_through(')');
      return after_item(ItemKind::subroutine_call);
    }
    open_options();
  }

  void open_named_group(char name_end) {
    const std::size_t end = p_.find(name_end, i_ + 3);
    open_group(end == std::string_view::npos ? p_.size() - i_ : end - i_ + 1, extended_);
  }

  // "(*VERB)", "(*VERB:NAME)" or a leading option; or an assertion or group of the alphabetic
  // form, "(*pla:" and the like.
  void open_verb() {
    std::size_t j = i_ + 2;
    while (is_ascii_letter(at(j)) || at(j) == '_') ++j;
    const std::string_view name = p_.substr(i_ + 2, j - i_ - 2);
    if (at(j) == ':' && !name.empty() && name.front() >= 'a' && name.front() <= 'z') {
      return open_group(j - i_ + 1, extended_);
    }
    if (at(j) == ')') {
      if (name == "CR") newline_ = Newline::cr;
      if (name == "LF") newline_ = Newline::lf;
      if (name == "CRLF") newline_ = Newline::crlf;
      if (name == "ANYCRLF") newline_ = Newline::anycrlf;
      if (name == "ANY") newline_ = Newline::any;
      if (name == "NUL") newline_ = Newline::nul;
    }
    copy_through(')');
  }

  // "(?C)", "(?Cn)" or "(?C" with a delimited text, whose closing delimiter is doubled inside.
  void open_callout() {
    copy(3);
    const char open = at(i_);
    const std::string_view delimiters = "`'\"^%#${";
    if (i_ < p_.size() && delimiters.find(open) != std::string_view::npos) {
      const char close = open == '{' ? '}' : open;
      copy(1);
      while (i_ < p_.size()) {
        if (p_[i_] == close && at(i_ + 1) == close) {
          copy(2);
        } else if (p_[i_] == close) {
          copy(1);
          break;
        } else {
          copy(1);
        }
      }
    }
    copy_through(')');
    since_callout_ = 0;
  }

  // "(?(condition)yes|no)": an assertion condition is a group like any other; the other
  // conditions (a group number or name, R, DEFINE, VERSION) are copied as they are.
  void open_condition() {
    open_group(2, extended_);
    if (at(i_ + 1) == '?' || at(i_ + 1) == '*') return;
    copy_through(')');
  }

  // "(?imnsx-imnsx)" for the rest of the group, or "(?imnsx-imnsx:" for a group of its own.
  void open_options() {
    std::size_t j = i_ + 2;
    bool extended = extended_;
    bool unset = false;
    for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
      if (p_[j] == '^') extended = false;
      if (p_[j] == '-') unset = true;
      if (p_[j] == 'x') extended = !unset;
    }
    if (at(j) == ':') return open_group(j - i_ + 1, extended);
    copy(j - i_ + 1);
    extended_ = extended;
  }

  template <class CopyReference>
  void backreference(CopyReference copy_reference) {
    callout(kBackreferenceCallout);
    copy_reference();
    after_item(ItemKind::plain);
  }

  // The length of the escape at `i` that stands for one character or class (not the ones that
  // the word class changes, nor references): "\x{..}", "\p{..}", "\cX", "\0nn" and the like.
  std::size_t escape_length(std::size_t i) const {
    const char c = at(i + 1);
    const auto through_brace = [&](std::size_t from) {
      const std::size_t end = p_.find('}', from);
      return end == std::string_view::npos ? p_.size() - i : end - i + 1;
    };
    switch (c) {
      case 'c': return std::min<std::size_t>(3, p_.size() - i);
      case 'x':
        if (at(i + 2) == '{') return through_brace(i + 2);
        return 2 + (is_hex_digit(at(i + 2)) ? (is_hex_digit(at(i + 3)) ? 2 : 1) : 0);
      case 'o':
      case 'N':
        if (at(i + 2) == '{') return through_brace(i + 2);
        return 2;
      case 'p':
      case 'P':
        if (at(i + 2) == '{') return through_brace(i + 2);
        return 2 + char_length(i + 2);
      case '0': {
        std::size_t n = 2;
        while (n < 4 && at(i + n) >= '0' && at(i + n) <= '7') ++n;
        return n;
      }
      default: return 1 + char_length(i + 1);
    }
  }

  void escape() {
    const char c = at(i_ + 1);
    if (i_ + 1 >= p_.size()) return copy(1);
    switch (c) {
      case 'Q': return quoted();
      case 'E': return copy(2);
      case 'w':
      case 'W':
      case 'b':
      case 'B':
        if (!word_class_) break;
        out_ += c == 'w' ? kWord : c == 'W' ? kNonWord : c == 'b' ? kBoundary : kNonBoundary;
        i_ += 2;
        return after_item(ItemKind::plain);
      case 'g': return g_escape();
      case 'k':
        return backreference([this] {
          const char open = at(i_ + 2);
          copy_through(open == '<' ? '>' : open == '{' ? '}' : '\'', 3);
        });
      default:
        if (c >= '1' && c <= '9') {
          return backreference([this] {
            std::size_t n = 1;
            while (is_digit(at(i_ + n))) ++n;
            copy(n);
          });
        }
        break;
    }
    copy(escape_length(i_));
    after_item(ItemKind::plain);
  }

  // "\g<..>" and "\g'..'" call a group; "\g{..}" and "\gN" refer back to one.
  void g_escape() {
    const char open = at(i_ + 2);
    if (open == '<' || open == '\'') {
      copy_through(open == '<' ? '>' : '\'', 3);
      return after_item(ItemKind::subroutine_call);
    }
    backreference([this, open] {
      if (open == '{') return copy_through('}');
      std::size_t n = 2;
      if (at(i_ + n) == '+' || at(i_ + n) == '-') ++n;
      while (is_digit(at(i_ + n))) ++n;
      copy(n);
    });
  }

  // "\Q...\E": every character an item; a quantifier after "\E" belongs to the last one.
  void quoted() {
    const std::size_t end = p_.find("\\E", i_ + 2);
    const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
    const bool empty = stop == i_ + 2;
    copy(2);
    while (i_ < stop) {
      copy(char_length(i_));
      if (i_ >= stop) break;
      Group& group = groups_.back();
      ++group.items;
      if (group.first_item_pending || ++since_callout_ >= kItemsPerCallout) {
        group.first_item_pending = false;
        out_ += "\\E";
        callout(kWorkCallout);
        out_ += "\\Q";
      }
    }
    if (i_ < p_.size()) copy(2);  // "\E"
    if (!empty) after_item(ItemKind::plain);
  }

  // PCRE2's rule for "[:name:]" inside a class: the terminator and ']' before any other ']'
  // or "[" with the terminator. Returns the length of the whole POSIX class, or 0.
  std::size_t posix_class_at(std::size_t i) const {
    const char terminator = at(i + 1);
    if (terminator != ':' && terminator != '.' && terminator != '=') return 0;
    for (std::size_t j = i + 2; j + 1 < p_.size(); ++j) {
      if (p_[j] == '\\' && (p_[j + 1] == ']' || p_[j + 1] == '\\')) {
        ++j;
      } else if ((p_[j] == '[' && p_[j + 1] == terminator) || p_[j] == ']') {
        return 0;
      } else if (p_[j] == terminator && p_[j + 1] == ']') {
        return j + 2 - i;
      }
    }
    return 0;
  }

  void char_class() {
    if (word_class_ && (starts_with("[[:<:]]") || starts_with("[[:>:]]"))) {
      out_ += p_[i_ + 3] == '<' ? kWordStart : kWordEnd;
      i_ += 7;
      return after_item(ItemKind::plain);
    }
    std::size_t j = i_ + 1;
    const bool negated = at(j) == '^';
    if (negated) ++j;
    std::string members;
    bool non_word = false;
    for (bool first = true; j < p_.size(); first = false) {
      const char c = p_[j];
      if (c == ']' && !first) break;
      std::size_t n = 1;
      if (c == '[') {
        n = std::max<std::size_t>(1, posix_class_at(j));
      } else if (c == '\\') {
        const char e = at(j + 1);
        if (e == 'Q') {
          const std::size_t end = p_.find("\\E", j + 2);
          n = end == std::string_view::npos ? p_.size() - j : end + 2 - j;
        } else if (word_class_ && (e == 'w' || e == 'W')) {
          if (e == 'w') members += kWordMembers;
          non_word = non_word || e == 'W';
          j += 2;
          continue;
        } else {
          n = escape_length(j);
        }
      } else {
        n = char_length(j);
      }
      members.append(p_.substr(j, n));
      j += n;
    }
    i_ = std::min(p_.size(), j + 1);
    // A leading '^' that was not first in the written class must not negate the new one.
    if (members.starts_with('^')) members.insert(0, 1, '\\');
    if (!non_word) {
      out_ += fmt::format("[{}{}]", negated ? "^" : "", members);
    } else if (members.empty()) {
      out_ += negated ? kWord : kNonWord;
    } else if (negated) {
      out_ += fmt::format("(?:(?![{}]){})", members, kWord);
    } else {
      out_ += fmt::format("(?:[{}]|{})", members, kNonWord);
    }
    after_item(ItemKind::plain);
  }

  std::string_view p_;
  bool word_class_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<Group> groups_;
  bool extended_ = false;
  Newline newline_ = Newline::lf;
  std::size_t since_callout_ = 0;
};

}  // namespace

std::string rewrite_custom_pattern(std::string_view pattern) { return PatternRewriter(pattern, true).run(); }

std::string with_work_callouts(std::string_view pattern) { return PatternRewriter(pattern, false).run(); }

}  // namespace talvo::clientd
