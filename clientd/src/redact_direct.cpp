#include "redact_direct.h"

#include "redact_chars.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
bool is_phone_separator(char32_t c) { return c == ' ' || c == '(' || c == ')' || c == '.' || c == '-'; }

bool in_class(char32_t c, ByteClass byte_class) {
  return c < 0x80 ? (kAsciiClasses[c] & byte_class) != 0 : is_decimal_digit(c);
}

// Bit i set: the byte at p + i is an ASCII character of the class; nothing when one of the 64
// bytes is not ASCII.
std::optional<std::uint64_t> ascii_members(const unsigned char* p, ByteClass byte_class) {
#if defined(__SSE2__)
  std::uint64_t members = 0;
  std::uint64_t non_ascii = 0;
  for (int block = 0; block < 4; ++block) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
    non_ascii |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * block);
    // Bytes beyond ASCII compare as negative, so they are never digits here.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    __m128i member = _mm_or_si128(digit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
    if (byte_class == kPhoneChar) {
      member = _mm_or_si128(member, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('(')),
                                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(')')),
                                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('.')))));
    }
    members |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(member))) << (16 * block);
  }
  if (non_ascii != 0) return std::nullopt;
  return members;
#else
  std::uint64_t members = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    if (p[i] >= 0x80) return std::nullopt;
    members |= static_cast<std::uint64_t>((kAsciiClasses[p[i]] & byte_class) != 0) << i;
  }
  return members;
#endif
}

// Bit i set: bits i to i + length - 1 of `bits` are all set (1 <= length <= 64).
std::uint64_t run_starts(std::uint64_t bits, std::size_t length) {
  std::size_t have = 1;
  for (; have * 2 <= length; have *= 2) bits &= bits >> have;
  // Two windows of `have` bits, at i and at i + length - have, cover the run when have >= length / 2.
  if (have < length) bits &= bits >> (length - have);
  return bits;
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
  constexpr std::size_t kChunk = 64;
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
std::optional<std::size_t> card_end(std::string_view text, std::size_t end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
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
  auto before = char_before(text, from);
  bool after_word = before && is_word_char(before->value);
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
