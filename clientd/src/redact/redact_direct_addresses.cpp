// Direct matchers for the e-mail and IPv4 patterns (redact_direct.h).
//
// E-mail. The local part cannot hold '@', so it runs up to an '@' and takes the whole run of its
// characters before it: a match begins in the run before an '@', at its first position with a
// word boundary, and every start in the run shares the domain after the '@'. The domain's labels
// cannot hold '.', so each one reaches up to the next '.' and never gives back characters;
// greedy repetition then settles on the most labels after which a top-level label of at least
// two letters ends at a word boundary. Both sides are found in one scan each, so a long run of
// labels (or of "a@a.") costs its length once instead of a backtracking search per '@'.
//
// IPv4. Four octets, each with at most three ways to match (three, two or one characters, tried
// in that order), joined by '.': a search from each start tries at most 81 ways, and starts lie
// after a '.' or at the beginning of a run of digits and dots that holds a '.'.
#include "redact/redact_direct.h"

#include "redact/redact_ascii_masks.h"
#include "redact/redact_chars.h"
#include "redact/redact_detectors.h"
#include "redact/redact_runs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace talvo::clientd {

namespace {

// What the e-mail pattern's classes say of a character; "(?i)" adds the Kelvin sign and the
// long s, which fold to 'k' and 's'.
enum EmailClass : std::uint8_t {
  kLocal = 1,      // [a-z0-9._%+-]
  kLabel = 2,      // [a-z0-9-]
  kAlnum = 4,      // [a-z0-9]
  kLetter = 8,     // [a-z]
  kWordChar = 16,  // a word character of "\b"
};

constexpr std::array<std::uint8_t, 128> kAsciiEmailClasses = [] {
  std::array<std::uint8_t, 128> classes{};
  for (int c = 0; c < 128; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    std::uint8_t bits = 0;
    if (letter) bits |= kLetter;
    if (letter || digit) bits |= kAlnum | kLabel | kLocal | kWordChar;
    if (c == '-') bits |= kLabel | kLocal;
    if (c == '.' || c == '%' || c == '+') bits |= kLocal;
    if (c == '_') bits |= kWordChar | kLocal;
    classes[static_cast<std::size_t>(c)] = bits;
  }
  return classes;
}();

constexpr char32_t kKelvinSign = 0x212A;
constexpr char32_t kLongS = 0x017F;

struct ClassedChar {
  std::uint8_t classes = 0;
  std::size_t size = 0;
};

ClassedChar email_char_beyond_ascii(std::string_view text, std::size_t at) {
  const DecodedChar c = decode_char(text, at);
  if (c.value == kKelvinSign || c.value == kLongS) return {kLocal | kLabel | kAlnum | kLetter | kWordChar, c.size};
  return {static_cast<std::uint8_t>(is_word_char(c.value) ? kWordChar : 0), c.size};
}

inline ClassedChar email_char_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {kAsciiEmailClasses[byte], 1};
  return email_char_beyond_ascii(text, at);
}

bool word_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const auto byte = static_cast<unsigned char>(text[at - 1]);
  if (byte < 0x80) return (kAsciiEmailClasses[byte] & kWordChar) != 0;
  return is_word_char(char_before(text, at)->value);
}

// Where a top-level label at `at` ends: at least two letters and no word character after them;
// 0 when none does (no domain ends at offset 0). Plain offsets rather than optionals keep the
// scan's state in registers.
std::size_t top_level_end(std::string_view text, std::size_t at) {
  std::size_t letters = 0;
  while (at < text.size()) {
    const ClassedChar c = email_char_at(text, at);
    if ((c.classes & kLetter) == 0) {
      if ((c.classes & kWordChar) != 0) return 0;
      break;
    }
    at += c.size;
    ++letters;
  }
  return letters < 2 ? 0 : at;
}

// "(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}\b" from `at`: where the match ends. Each label
// reaches up to its '.' and must begin and end alphanumeric; after each one a top-level label
// may end the match, and greedy repetition keeps the last place where one does. The labels end
// at the first character that breaks that rule.
class DomainScan {
 public:
  DomainScan(std::string_view text, std::size_t at) : text_(text), at_(at), blocks_from_(at + kScalarBytes) {}

  // 0 when no domain ends.
  std::size_t end() {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    while (at_ < text_.size()) {
      if (at_ >= blocks_from_ && text_.size() - at_ >= kMaskBytes) {
        const AsciiMasks m = ascii_masks(bytes + at_);
        if (m.non_ascii == 0) {
          if (!block(m)) return end_;
          continue;
        }
      }
      if (!step()) return end_;
    }
    return end_;
  }

 private:
  // One character; false where the labels end.
  bool step() {
    const ClassedChar c = email_char_at(text_, at_);
    if (text_[at_] == '.') {
      if (label_start_ || after_dash_) return false;
      ++at_;
      label_start_ = true;
      after_dash_ = false;
      if (const std::size_t end = top_level_end(text_, at_)) end_ = end;
      return true;
    }
    if ((c.classes & kLabel) == 0 || (label_start_ && (c.classes & kAlnum) == 0)) return false;
    label_start_ = false;
    after_dash_ = (c.classes & kAlnum) == 0;
    at_ += c.size;
    return true;
  }

  // 64 bytes of ASCII at once; false where the labels end.
  bool block(const AsciiMasks& m) {
    const std::uint64_t label = m.letter | m.digit | m.dash;
    const std::uint64_t after_dot = (m.dot << 1) | std::uint64_t{label_start_};
    const std::uint64_t after_dash = (m.dash << 1) | std::uint64_t{after_dash_};
    // An empty label, a label that begins or ends with '-', or a character that no label holds.
    const std::uint64_t broken = ~(label | m.dot) | (m.dot & after_dot) | (m.dash & after_dot) | (m.dot & after_dash);
    const auto stop = static_cast<std::size_t>(std::countr_zero(broken));
    const std::uint64_t below = stop == kMaskBytes ? ~std::uint64_t{0} : (std::uint64_t{1} << stop) - 1;
    // The last top-level label after a label's '.': the highest place where one ends well.
    for (std::uint64_t dots = m.dot & below; dots != 0;) {
      const auto dot = static_cast<std::size_t>(63 - std::countl_zero(dots));
      dots &= ~(std::uint64_t{1} << dot);
      const std::size_t top = dot + 1;
      const auto letters = top == kMaskBytes ? 0 : static_cast<std::size_t>(std::countr_one(m.letter >> top));
      if (top + letters >= kMaskBytes) {
        if (const std::size_t end = top_level_end(text_, at_ + top)) {
          end_ = end;
          break;
        }
      } else if (letters >= 2 && ((m.word >> (top + letters)) & 1) == 0) {
        end_ = at_ + top + letters;
        break;
      }
    }
    if (stop < kMaskBytes) return false;
    label_start_ = (m.dot >> 63) != 0;
    after_dash_ = (m.dash >> 63) != 0;
    at_ += kMaskBytes;
    return true;
  }

  // Most domains are short: blocks pay off only past the first few characters.
  static constexpr std::size_t kScalarBytes = 16;

  std::string_view text_;
  std::size_t at_;
  std::size_t blocks_from_;
  bool label_start_ = true;
  bool after_dash_ = false;
  std::size_t end_ = 0;
};

// The '@'s of 64 ASCII bytes, judged together: on text dense in '@' ("a@a.a@a.") most domains
// fail within a few bytes, and the bit masks tell so for each '@' with a few operations instead
// of a scan. The masks follow DomainScan: labels break where DomainScan::block says, and a
// domain can end only where a top-level label ends before the break.
class AtSignWindow {
 public:
  // The window of the 64 bytes from the '@' at `at`, when they are all ASCII.
  static std::optional<AtSignWindow> at(std::string_view text, std::size_t at) {
    if (text.size() - at < kMaskBytes) return std::nullopt;
    const AsciiMasks m = ascii_masks(reinterpret_cast<const unsigned char*>(text.data()) + at);
    if (m.non_ascii != 0) return std::nullopt;
    AtSignWindow window;
    window.at_signs = m.at_sign;
    const std::uint64_t label = m.letter | m.digit | m.dash;
    // A label begins after each '.' and each '@'.
    const std::uint64_t after_separator = (m.dot | m.at_sign) << 1;
    window.broken_ = ~(label | m.dot) | ((m.dot | m.dash) & after_separator) | (m.dot & (m.dash << 1));
    // Where each run of two or more letters after a '.' ends with no word character after it.
    const std::uint64_t top_starts = (m.dot << 1) & m.letter & (m.letter >> 1);
    window.top_ends_ = (m.letter + top_starts) & ~m.letter & ~m.word;
    return window;
  }

  // Bit i: an '@' at offset i.
  std::uint64_t at_signs = 0;

  // Whether no domain ends after the '@' at offset `i`: its labels break within the window and
  // no top-level label ends before the break. False when they run past the window.
  bool refuses(std::size_t i) const {
    const std::uint64_t after = ~((std::uint64_t{2} << i) - 1);
    const std::uint64_t breaks = broken_ & after;
    if (breaks == 0) return false;
    const auto stop = static_cast<std::size_t>(std::countr_zero(breaks));
    const std::uint64_t up_to_stop = stop == kMaskBytes - 1 ? ~std::uint64_t{0} : (std::uint64_t{2} << stop) - 1;
    return (top_ends_ & after & up_to_stop) == 0;
  }

 private:
  std::uint64_t broken_ = 0;
  std::uint64_t top_ends_ = 0;
};

constexpr std::size_t kNearBytes = 16;
// How far a search among dense dots looks for a run before it looks at the dots again.
constexpr std::size_t kDenseWindowBytes = 4096;

}  // namespace

namespace {

// The match whose '@' is at `at`, not starting before `start`.
std::optional<MatchSpan> email_match_at(std::string_view text, std::size_t start, std::size_t at) {
  // The domain first: on text dense in '@' it is what fails most often.
  const std::size_t end = DomainScan(text, at + 1).end();
  if (end == 0) return std::nullopt;
  // The run of local-part characters before the '@', not before `start`.
  std::size_t run = at;
  while (run > start) {
    const auto byte = static_cast<unsigned char>(text[run - 1]);
    if (byte < 0x80) {
      if ((kAsciiEmailClasses[byte] & kLocal) == 0) break;
      --run;
      continue;
    }
    const auto before = char_before(text, run);
    if ((before->value != kKelvinSign && before->value != kLongS) || run - before->size < start) break;
    run -= before->size;
  }
  // The first start in the run with a word boundary before it.
  bool word = word_before(text, run);
  for (std::size_t p = run; p < at;) {
    const ClassedChar c = email_char_at(text, p);
    const bool here = (c.classes & kWordChar) != 0;
    if (here != word) return MatchSpan{p, end};
    word = here;
    p += c.size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MatchSpan> find_email_match(std::string_view text, std::size_t start) {
  for (std::size_t from = start; from < text.size();) {
    // '@' may come close together ("a@a.a@a."): the next few bytes first spare a call to memchr.
    std::size_t at = from;
    const std::size_t near_end = std::min(text.size(), from + kNearBytes);
    while (at < near_end && text[at] != '@') ++at;
    if (at == near_end) {
      const void* hit = std::memchr(text.data() + at, '@', text.size() - at);
      if (hit == nullptr) return std::nullopt;
      at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    }
    // The '@' at `start` has no local part after `start`.
    if (const auto window = AtSignWindow::at(text, at)) {
      for (std::uint64_t ats = window->at_signs; ats != 0; ats &= ats - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(ats));
        if (at + i == start || window->refuses(i)) continue;
        if (const auto match = email_match_at(text, start, at + i)) return match;
      }
      from = at + kMaskBytes;
      continue;
    }
    from = at + 1;
    if (at == start) continue;
    if (const auto match = email_match_at(text, start, at)) return match;
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kIpv4Octets = 4;
// "1.2.3.4": every match lies in a run of at least seven digits and dots.
constexpr std::size_t kIpv4MinChars = 7;

struct DigitAt {
  char32_t value = 0;  // 0 when no decimal digit is there
  std::size_t end = 0;
};

[[gnu::noinline]] DigitAt digit_beyond_ascii(std::string_view text, std::size_t at) {
  const DecodedChar c = decode_char(text, at);
  return is_decimal_digit(c.value) ? DigitAt{c.value, at + c.size} : DigitAt{};
}

// Inline for ASCII: an octet reads up to three digits at every start after a '.'.
inline DigitAt digit_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return byte - unsigned{'0'} < 10 ? DigitAt{byte, at + 1} : DigitAt{};
  return digit_beyond_ascii(text, at);
}

// The ends that "(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)" can reach from `at`, in the order the engine
// tries them. The three-character alternatives exclude each other, so there is at most one end
// of each length.
struct OctetEnds {
  std::array<std::size_t, 3> ends{};
  std::size_t count = 0;
};

OctetEnds octet_ends(std::string_view text, std::size_t at) {
  OctetEnds out;
  const DigitAt d0 = digit_at(text, at);
  if (d0.value == 0) return out;
  const DigitAt d1 = digit_at(text, d0.end);
  const DigitAt d2 = d1.value != 0 ? digit_at(text, d1.end) : DigitAt{};
  const bool three = (d0.value == '2' && d1.value == '5' && d2.value >= '0' && d2.value <= '5') ||
                     (d0.value == '2' && d1.value >= '0' && d1.value <= '4' && d2.value != 0) ||
                     (d0.value == '1' && d1.value != 0 && d2.value != 0);
  if (three) out.ends[out.count++] = d2.end;
  if (d0.value >= '1' && d0.value <= '9' && d1.value != 0) out.ends[out.count++] = d1.end;
  out.ends[out.count++] = d0.end;
  return out;
}

bool is_word_char_at(std::string_view text, std::size_t at) {
  return at < text.size() && is_word_char(decode_char(text, at).value);
}

// The end of the match of octets `octet` to 4 from `at`, the first that the engine finds; 0 when
// there is none.
std::size_t ipv4_end(std::string_view text, std::size_t at, std::size_t octet) {
  const OctetEnds octets = octet_ends(text, at);
  for (std::size_t i = 0; i < octets.count; ++i) {
    const std::size_t end = octets.ends[i];
    if (octet + 1 == kIpv4Octets) {
      if (!is_word_char_at(text, end)) return end;
    } else if (end < text.size() && text[end] == '.') {
      if (const std::size_t whole = ipv4_end(text, end + 1, octet + 1)) return whole;
    }
  }
  return 0;
}

// The leftmost match among the starts of the run of digits and dots from `at`, or where the run
// ends.
struct Ipv4Search {
  std::size_t start = 0;
  std::size_t end = 0;  // 0: no match, and `start` is where the run ends
};

Ipv4Search ipv4_in_run(std::string_view text, std::size_t at) {
  // Starts: the run's beginning unless a word character precedes it, and each place after a '.'.
  bool after_word = word_before(text, at);
  while (at < text.size()) {
    if (text[at] == '.') {
      after_word = false;
      ++at;
      continue;
    }
    if (after_word) {
      // No match starts inside a run of digits.
      const DigitRun digits = decimal_digit_run(text, at);
      if (digits.digits == 0) break;
      at = digits.end;
      continue;
    }
    const DigitAt digit = digit_at(text, at);
    if (digit.value == 0) break;
    if (const std::size_t end = ipv4_end(text, at, 0)) return {at, end};
    after_word = true;
    at = digit.end;
  }
  return {at, 0};
}

// Where the next run of at least kIpv4MinChars digits and dots that can hold a match begins, at
// or after `from`. Every match holds a '.': only the runs around dots can hold one. A dot far
// ahead leads straight to the run around it; where dots come close together ("a.a.a."), runs
// are found 64 bytes at a time within a window, which never ends inside a run. The run found
// begins after a character out of the class, or at `from`.
std::optional<std::size_t> next_ipv4_run(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const void* hit = std::memchr(text.data() + from, '.', text.size() - from);
    if (hit == nullptr) return std::nullopt;
    const auto dot = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (dot - from > kNearBytes) {
      const RunAround run = run_around(text, dot, from, kIpv4Chars);
      if (run.chars >= kIpv4MinChars) return run.begin;
      from = run.end;
      continue;
    }
    std::size_t limit = std::min(text.size(), from + kDenseWindowBytes);
    while (limit < text.size() && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) ++limit;
    limit = run_end(text, limit, kIpv4Chars);
    if (const auto run = next_run(text.substr(0, limit), from, kIpv4Chars, kIpv4MinChars)) return run;
    from = limit;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MatchSpan> find_ipv4_match(std::string_view text, std::size_t start) {
  // Searches resume where the last match ended, often inside a run of digits and dots: go on
  // with that run at once.
  std::size_t from = start;
  if (from < text.size() && is_ascii_run_member(static_cast<unsigned char>(text[from]), kIpv4Chars)) {
    const Ipv4Search search = ipv4_in_run(text, from);
    if (search.end != 0) return MatchSpan{search.start, search.end};
    from = search.start;
  }
  while (const auto begin = next_ipv4_run(text, from)) {
    const Ipv4Search search = ipv4_in_run(text, *begin);
    if (search.end != 0) return MatchSpan{search.start, search.end};
    from = search.start;
  }
  return std::nullopt;
}

// Inside a run of digits and dots, every start but the run's first follows a '.' or an ASCII
// digit, which the rule refuses, or a digit of another script, after which no match begins (no
// "\b" between two digits). Rejected matches never leave the run, so after the one at its first
// character the whole run is passed over: a run as long as the text ("1.1.1.") costs one scan.
std::optional<MatchSpan> find_accepted_ipv4_match(std::string_view text, std::size_t start) {
  std::size_t from = start;
  const bool inside_run = from > 0 && from < text.size() && in_run_class(decode_char(text, from).value, kIpv4Chars) &&
                          in_run_class(char_before(text, from)->value, kIpv4Chars);
  if (inside_run) from = run_end(text, from, kIpv4Chars);
  while (const auto begin = next_ipv4_run(text, from)) {
    if (!word_before(text, *begin)) {
      const std::size_t end = ipv4_end(text, *begin, 0);
      if (end != 0 && accept_ipv4(text, *begin, end)) return MatchSpan{*begin, end};
    }
    from = run_end(text, *begin, kIpv4Chars);
  }
  return std::nullopt;
}

}  // namespace talvo::clientd
