#include "redact_direct.h"

#include "redact_ascii_masks.h"
#include "redact_chars.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>


namespace talvo::clientd {

namespace {

constexpr std::size_t kCardMinRepeats = 12;
constexpr std::size_t kCardMaxRepeats = 18;
// "\d(?:[ -]?\d){12,18}": thirteen characters at the least.
constexpr std::size_t kCardMinChars = 13;
// "[\d ().-]{4,}\d": at least five characters of the run after the first digit, the last a digit.
constexpr std::size_t kPhoneMinTail = 5;
constexpr std::size_t kPhoneMinChars = 1 + kPhoneMinTail;

// Classes of ASCII bytes; beyond ASCII only decimal digits belong to either pattern.
enum ByteClass : std::uint8_t {
  kCardChar = 1,   // "\d" or "[ -]"
  kPhoneChar = 2,  // "[\d ().-]"
};

constexpr std::array<std::uint8_t, 128> kAsciiClasses = [] {
  std::array<std::uint8_t, 128> classes{};
  for (char c = '0'; c <= '9'; ++c) classes[static_cast<unsigned char>(c)] = kCardChar | kPhoneChar;
  for (char c : {' ', '-'}) classes[static_cast<unsigned char>(c)] = kCardChar | kPhoneChar;
  for (char c : {'(', ')', '.'}) classes[static_cast<unsigned char>(c)] = kPhoneChar;
  return classes;
}();

bool is_card_separator(char32_t c) { return c == ' ' || c == '-'; }

bool in_class(char32_t c, ByteClass byte_class) {
  return c < 0x80 ? (kAsciiClasses[c] & byte_class) != 0 : is_decimal_digit(c);
}

// Bit i set: the byte at p + i is an ASCII character of the class; nothing when one of the
// kMaskBytes bytes is not ASCII.
std::optional<std::uint64_t> ascii_members(const unsigned char* p, ByteClass byte_class) {
  const AsciiMasks masks = ascii_masks(p);
  if (masks.non_ascii != 0) return std::nullopt;
  std::uint64_t members = masks.digit | masks.blank_or_dash;
  if (byte_class == kPhoneChar) members |= masks.dot | masks.parenthesis;
  return members;
}

// A byte-level view of a class for finding its runs without decoding: an ASCII member counts
// one character, and so does a byte that can begin a decimal digit beyond ASCII; a continuation
// byte counts nothing and keeps the run; every other byte ends it. Counted so, each run of the
// class lies in a run with at least as many counted characters.
struct RunFilter {
  std::array<std::uint8_t, 256> counts{};
  std::array<std::size_t, 256> keeps{};  // all ones: the byte keeps the run
};

RunFilter make_run_filter(ByteClass byte_class) {
  RunFilter filter;
  const std::array<bool, 256>& digit_leads = decimal_digit_leads();
  for (std::size_t b = 0; b < 256; ++b) {
    const bool continuation = (b & 0xC0) == 0x80;
    const bool counted = b < 0x80 ? (kAsciiClasses[b] & byte_class) != 0 : digit_leads[b];
    filter.counts[b] = counted ? 1 : 0;
    filter.keeps[b] = counted || continuation ? ~std::size_t{0} : 0;
  }
  return filter;
}

const RunFilter& run_filter(ByteClass byte_class) {
  static const RunFilter card = make_run_filter(kCardChar);
  static const RunFilter phone = make_run_filter(kPhoneChar);
  return byte_class == kCardChar ? card : phone;
}

struct FilteredRun {
  std::size_t begin = 0;
  bool ascii = false;  // all ASCII so far, so that the run is exactly one of the class
};

// The first run of the filter with at least `min_chars` counted characters at or after `from`:
// 64 ASCII bytes at a time as a bit mask, where a run is found with shifts; other bytes through
// the filter's tables, without branches, as membership changes too often to predict.
std::optional<FilteredRun> next_filtered_run(std::string_view text, std::size_t from, ByteClass byte_class,
                                             std::size_t min_chars) {
  constexpr std::size_t kChunk = kMaskBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const RunFilter& filter = run_filter(byte_class);
  std::size_t chars = 0;  // the run so far: counted characters, where it begins, any non-ASCII byte
  std::size_t begin = from;
  std::size_t non_ascii = 0;
  std::size_t at = from;
  while (at < size) {
    std::size_t bytewise_end = size;
    if (size - at >= kChunk) {
      if (auto members = ascii_members(bytes + at, byte_class)) {
        const std::uint64_t m = *members;
        const auto leading = static_cast<std::size_t>(std::countr_one(m));
        if (chars + leading >= min_chars) return FilteredRun{chars > 0 ? begin : at, chars == 0 || non_ascii == 0};
        if (const std::uint64_t starts = run_starts(m, min_chars); starts != 0) {
          return FilteredRun{at + static_cast<std::size_t>(std::countr_zero(starts)), true};
        }
        chars = static_cast<std::size_t>(std::countl_one(m));
        non_ascii = 0;
        at += kChunk;
        begin = at - chars;
        continue;
      }
      bytewise_end = at + kChunk;
    }
    for (; at < bytewise_end; ++at) {
      const unsigned char b = bytes[at];
      const std::size_t keep = filter.keeps[b];
      chars = (chars + filter.counts[b]) & keep;
      non_ascii = (non_ascii | (b >> 7)) & keep;
      begin = (begin & keep) | ((at + 1) & ~keep);
      if (chars >= min_chars) return FilteredRun{begin, non_ascii == 0};
    }
  }
  return std::nullopt;
}

// The first run of at least `min_chars` characters of the class inside the filter's run that
// begins at `begin`, decoding each character: its beginning, or where the filter's run ends.
struct ExactRun {
  std::optional<std::size_t> begin;
  std::size_t end = 0;
};

ExactRun exact_run(std::string_view text, std::size_t begin, ByteClass byte_class, std::size_t min_chars) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const RunFilter& filter = run_filter(byte_class);
  // The filter's run may begin inside a character that ended the previous one.
  while (begin < text.size() && (bytes[begin] & 0xC0) == 0x80) ++begin;
  std::size_t chars = 0;
  std::size_t run_begin = begin;
  std::size_t at = begin;
  while (at < text.size() && filter.keeps[bytes[at]] != 0) {
    const DecodedChar c = decode_char(text, at);
    if (in_class(c.value, byte_class)) {
      if (chars++ == 0) run_begin = at;
      if (chars >= min_chars) return ExactRun{run_begin, at};
    } else {
      chars = 0;
    }
    at += c.size;
  }
  return ExactRun{std::nullopt, at};
}

// Where the first run of at least `min_chars` characters of `byte_class` (or decimal digits
// beyond ASCII) that lies at or after `from` begins. Every match of either pattern lies in such a
// run (the phone's '+' just before it), so this is the whole cost of text without matches. The
// filter finds the candidates; only those with bytes beyond ASCII need decoding.
std::optional<std::size_t> next_run(std::string_view text, std::size_t from, ByteClass byte_class,
                                    std::size_t min_chars) {
  for (std::size_t at = from;;) {
    auto candidate = next_filtered_run(text, at, byte_class, min_chars);
    if (!candidate) return std::nullopt;
    if (candidate->ascii) return candidate->begin;
    ExactRun exact = exact_run(text, candidate->begin, byte_class, min_chars);
    if (exact.begin) return exact.begin;
    at = exact.end;
  }
}

// A search inside one run: the match, or where the run ends and the next search begins.
struct RunSearch {
  std::optional<MatchSpan> match;
  std::size_t resume = 0;
};

bool word_char_at(std::string_view text, std::size_t offset) {
  return offset < text.size() && is_word_char(decode_char(text, offset).value);
}

// The end of a card match whose first digit ends at `end`, or nothing. Each repeat of
// "[ -]?\d" is forced: a separator is taken only when a digit follows it, since "\d" cannot match
// the separator itself. So the greedy repeats reach one furthest end, and backtracking only
// gives whole repeats back, down to twelve, until no word character follows.
// card_end on ASCII text, from the masks of the bytes after the first digit (bit 0: `end`). Each
// position of the chain is a digit or a separator before a digit, so the chain runs up to the
// first position that is neither, and its repeats end after its digits.
std::optional<std::size_t> card_end_ascii(std::string_view text, std::size_t end, const AsciiMasks& m) {
  const std::uint64_t stops = ~(m.digit | (m.blank_or_dash & (m.digit >> 1)));
  const std::uint64_t chain = stops == 0 ? ~std::uint64_t{0} : (stops & (~stops + 1)) - 1;
  const std::uint64_t digits = lowest_set_bits(m.digit & chain, kCardMaxRepeats);
  if (count_bits(digits) < kCardMinRepeats) return std::nullopt;
  // Backtracking keeps the most repeats with no word character after them: all of them, or else
  // up to the last digit before a separator. Digits lie in bits below 36.
  const auto last = static_cast<std::size_t>(63 - std::countl_zero(digits));
  if (!word_char_at(text, end + last + 1)) return end + last + 1;
  const std::uint64_t before_separator = digits & (m.blank_or_dash >> 1) & ~(std::uint64_t{1} << last);
  if (before_separator == 0) return std::nullopt;
  const auto candidate = static_cast<std::size_t>(63 - std::countl_zero(before_separator));
  const std::uint64_t up_to_candidate = (std::uint64_t{2} << candidate) - 1;
  if (count_bits(digits & up_to_candidate) < kCardMinRepeats) return std::nullopt;
  return end + candidate + 1;
}

std::optional<std::size_t> card_end(std::string_view text, std::size_t end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // The repeats take at most 36 bytes, and the test after them reads one more.
  constexpr std::uint64_t kRepeatBytes = (std::uint64_t{1} << 37) - 1;
  if (text.size() - end >= kMaskBytes) {
    const AsciiMasks masks = ascii_masks(bytes + end);
    if ((masks.non_ascii & kRepeatBytes) == 0) return card_end_ascii(text, end, masks);
  }
  std::array<std::size_t, kCardMaxRepeats + 1> ends;  // only [0, repeats] is read
  ends[0] = end;
  std::size_t repeats = 0;
  while (repeats < kCardMaxRepeats && end < text.size()) {
    // Stepping over a separator without a branch: on digits with separators it is unpredictable.
    const std::size_t at = end + static_cast<std::size_t>(is_card_separator(bytes[end]));
    if (at == text.size()) break;
    if (bytes[at] - unsigned{'0'} < 10) {
      end = at + 1;
    } else {
      const DecodedChar c = decode_char(text, at);
      if (c.value < 0x80 || !is_decimal_digit(c.value)) break;
      end = at + c.size;
    }
    ends[++repeats] = end;
  }
  for (std::size_t r = repeats + 1; r-- > kCardMinRepeats;) {
    if (!word_char_at(text, ends[r])) return ends[r];
  }
  return std::nullopt;
}

// The leftmost card match in the run that begins at `from`: at a digit that no word character
// precedes.
RunSearch card_match_in_run(std::string_view text, std::size_t from) {
  bool after_word = false;
  if (from > 0 && static_cast<unsigned char>(text[from - 1]) < 0x80) {
    after_word = is_word_char(static_cast<unsigned char>(text[from - 1]));
  } else if (auto before = char_before(text, from)) {
    after_word = is_word_char(before->value);
  }
  std::size_t at = from;
  while (at < text.size()) {
    const DecodedChar c = decode_char(text, at);
    if (!in_class(c.value, kCardChar)) break;
    if (!after_word && is_decimal_digit(c.value)) {
      if (auto end = card_end(text, at + c.size)) return RunSearch{MatchSpan{at, *end}, *end};
    }
    after_word = is_word_char(c.value);
    at += c.size;
  }
  return RunSearch{std::nullopt, at};
}

struct PhoneTail {
  std::size_t end = 0;                   // where the run of phone characters stops
  std::optional<std::size_t> match_end;  // after its last digit that is far enough in
};

// The run of "[\d ().-]" after a phone match's first digit; greedy repetition then gives back
// characters down to its last digit that leaves at least four characters before it.
PhoneTail phone_tail(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t taken = 0;
  std::size_t match_end = 0;  // 0: none, as no match ends at offset 0
  while (at < text.size()) {
    bool digit;
    if (bytes[at] < 0x80) {
      if ((kAsciiClasses[bytes[at]] & kPhoneChar) == 0) break;
      digit = bytes[at] - unsigned{'0'} < 10;
      ++at;
    } else {
      const DecodedChar c = decode_char(text, at);
      if (!is_decimal_digit(c.value)) break;
      digit = true;
      at += c.size;
    }
    ++taken;
    match_end = digit && taken >= kPhoneMinTail ? at : match_end;
  }
  PhoneTail tail{at, std::nullopt};
  if (match_end != 0) tail.match_end = match_end;
  return tail;
}

// The leftmost phone match in the run that begins at `from`, or at the '+' there.
RunSearch phone_match_in_run(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    // "\+?\(?" can only take these characters, and giving them back cannot help: "\d" then
    // faces the '+' or '(' itself.
    std::size_t digit_at = at;
    if (at == from && text[digit_at] == '+') ++digit_at;
    if (digit_at < text.size() && text[digit_at] == '(') ++digit_at;
    if (digit_at < text.size()) {
      const DecodedChar first = decode_char(text, digit_at);
      if (is_decimal_digit(first.value)) {
        PhoneTail tail = phone_tail(text, digit_at + first.size);
        if (tail.match_end) return RunSearch{MatchSpan{at, *tail.match_end}, *tail.match_end};
        // Every later start in the run shares this end and has fewer characters before it.
        return RunSearch{std::nullopt, tail.end};
      }
    }
    const DecodedChar c = decode_char(text, at);
    if (!in_class(c.value, kPhoneChar) && at != from) break;
    at += c.size;
  }
  return RunSearch{std::nullopt, at};
}

}  // namespace

std::optional<MatchSpan> find_card_match(std::string_view text, std::size_t start) {
  for (std::size_t from = start;;) {
    auto run = next_run(text, from, kCardChar, kCardMinChars);
    if (!run) return std::nullopt;
    RunSearch search = card_match_in_run(text, *run);
    if (search.match) return search.match;
    from = search.resume;
  }
}

std::optional<MatchSpan> find_phone_match(std::string_view text, std::size_t start) {
  for (std::size_t from = start;;) {
    auto run = next_run(text, from, kPhoneChar, kPhoneMinChars);
    if (!run) return std::nullopt;
    std::size_t begin = *run;
    if (begin > from && text[begin - 1] == '+') --begin;
    RunSearch search = phone_match_in_run(text, begin);
    if (search.match) return search.match;
    from = search.resume;
  }
}

}  // namespace talvo::clientd
