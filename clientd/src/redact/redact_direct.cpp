#include "redact/redact_direct.h"

#include "redact/redact_ascii_masks.h"
#include "redact/redact_chars.h"
#include "redact/redact_detectors.h"
#include "redact/redact_runs.h"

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

bool is_card_separator(char32_t c) { return c == ' ' || c == '-'; }

// A search inside one run: the match, or where the run ends and the next search begins.
struct RunSearch {
  std::optional<MatchSpan> match;
  std::size_t resume = 0;
};

bool word_char_at(std::string_view text, std::size_t offset) {
  return offset < text.size() && is_word_char(decode_char(text, offset).value);
}

// card_end on ASCII text, from the masks of the bytes after the first digit (bit 0: `end`). Each
// position of the chain is a digit or a separator before a digit, so the chain runs up to the
// first position that is neither, and its repeats end after its digits.
std::optional<std::size_t> card_end_ascii(std::size_t end, const AsciiMasks& m) {
  const std::uint64_t stops = ~(m.digit | (m.blank_or_dash & (m.digit >> 1)));
  const std::uint64_t chain = stops == 0 ? ~std::uint64_t{0} : (stops & (~stops + 1)) - 1;
  const std::uint64_t chain_digits = m.digit & chain;
  const std::size_t repeats = count_bits(chain_digits);
  if (repeats < kCardMinRepeats) return std::nullopt;
  // At most 18 repeats: the digits up to the 18th.
  const std::uint64_t digits =
      repeats <= kCardMaxRepeats
          ? chain_digits
          : chain_digits & ((std::uint64_t{2} << select_bit(chain_digits, kCardMaxRepeats - 1)) - 1);
  // Backtracking keeps the most repeats, down to twelve, with no word character after them. The
  // byte after the last repeat lies within the 37 ASCII bytes that the caller checked.
  const std::uint64_t good_ends = digits & ~(m.word >> 1);
  if (good_ends == 0) return std::nullopt;
  const auto last = static_cast<std::size_t>(63 - std::countl_zero(good_ends));
  if (count_bits(digits & ((std::uint64_t{2} << last) - 1)) < kCardMinRepeats) return std::nullopt;
  return end + last + 1;
}

// The repeats take at most 36 bytes, and the test after them reads one more: three blocks.
constexpr std::uint64_t kCardRepeatBytes = (std::uint64_t{1} << 37) - 1;
constexpr std::size_t kCardBlockBytes = 48;

// The end of a card match whose first digit ends at `end`, or nothing. Each repeat of
// "[ -]?\d" is forced: a separator is taken only when a digit follows it, since "\d" cannot match
// the separator itself. So the greedy repeats reach one furthest end, and backtracking only
// gives whole repeats back, down to twelve, until no word character follows.
std::optional<std::size_t> card_end(std::string_view text, std::size_t end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (text.size() - end >= kCardBlockBytes) {
    const AsciiMasks masks = ascii_masks<3>(bytes + end);
    if ((masks.non_ascii & kCardRepeatBytes) == 0) return card_end_ascii(end, masks);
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
    if (!in_run_class(c.value, kCardChars)) break;
    // In the run every character is a digit (a word character) or a separator (not one).
    const bool digit = !is_card_separator(c.value);
    if (after_word && digit) {
      // No match starts inside a run of digits.
      at = decimal_digit_run(text, at).end;
      continue;
    }
    if (digit) {
      if (auto end = card_end(text, at + c.size)) return RunSearch{MatchSpan{at, *end}, *end};
    }
    after_word = digit;
    at += c.size;
  }
  return RunSearch{std::nullopt, at};
}

struct CardStep {
  MatchSpan match;
  bool accepted = false;
};

// The first card match after the separator at `at`, judged by the card rule, while the text there
// is ASCII digits and single separators; nothing where it goes otherwise (the general search then
// takes over). No match begins at a separator, and a digit after one has "\b" before it; when no
// match begins there, none begins at the digits after it either (no "\b" between digits), so the
// next try is the digit after the next separator. The masks that find a match give its digits.
std::optional<CardStep> next_ascii_card_match(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (;;) {
    const std::size_t first = at + 1;
    // The masks after the first digit, and the rule's blocks from it.
    if (text.size() - at < kCardBlockBytes + 2) return std::nullopt;
    if (!is_card_separator(bytes[at]) || bytes[first] - unsigned{'0'} >= 10) return std::nullopt;
    const AsciiMasks masks = ascii_masks<3>(bytes + first + 1);
    if ((masks.non_ascii & kCardRepeatBytes) != 0) return std::nullopt;
    if (const auto match_end = card_end_ascii(first + 1, masks)) {
      const std::size_t length = *match_end - first;
      const std::uint64_t digits = (1 | (masks.digit << 1)) & ((std::uint64_t{1} << length) - 1);
      return CardStep{MatchSpan{first, *match_end}, accept_card_digits(bytes + first, length, digits)};
    }
    // The rest of the digit group, then a separator, within the bytes checked.
    const auto group = static_cast<std::size_t>(std::countr_one(masks.digit));
    if (group >= 36 || ((masks.blank_or_dash >> group) & 1) == 0) return std::nullopt;
    at = first + 1 + group;
  }
}

struct PhoneTail {
  std::size_t end = 0;                   // where the run of phone characters stops
  std::optional<std::size_t> match_end;  // after its last digit that is far enough in
};

// Takes the ASCII phone characters among the kMaskBytes bytes at `at`; returns how many.
std::size_t take_ascii_phone_chars(const unsigned char* bytes, std::size_t at, std::size_t& taken,
                                   std::size_t& match_end) {
  const AsciiMasks m = ascii_masks(bytes + at);
  const std::uint64_t stops = ~(m.digit | m.blank_or_dash | m.dot | m.parenthesis);
  const std::size_t run = stops == 0 ? kMaskBytes : static_cast<std::size_t>(std::countr_zero(stops));
  if (run == 0) return 0;
  const std::uint64_t in_run = run == kMaskBytes ? ~std::uint64_t{0} : (std::uint64_t{1} << run) - 1;
  // A digit at offset i is the (taken + i + 1)-th character taken.
  const std::size_t first_far = taken + 1 >= kPhoneMinTail ? 0 : kPhoneMinTail - 1 - taken;
  const std::uint64_t far_digits = m.digit & in_run & (~std::uint64_t{0} << first_far);
  if (far_digits != 0) match_end = at + static_cast<std::size_t>(63 - std::countl_zero(far_digits)) + 1;
  taken += run;
  return run;
}

// The run of "[\d ().-]" after a phone match's first digit; greedy repetition then gives back
// characters down to its last digit that leaves at least four characters before it.
PhoneTail phone_tail(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t taken = 0;
  std::size_t match_end = 0;  // 0: none, as no match ends at offset 0
  while (at < text.size()) {
    // A match can take a whole body of digits and separators: 64 bytes at a time where ASCII.
    if (bytes[at] < 0x80 && text.size() - at >= kMaskBytes) {
      const std::size_t run = take_ascii_phone_chars(bytes, at, taken, match_end);
      at += run;
      if (run == kMaskBytes) continue;
      if (at == text.size()) break;
    }
    if (bytes[at] < 0x80) {
      if (!is_ascii_run_member(bytes[at], kPhoneChars)) break;
      const bool digit = bytes[at] - unsigned{'0'} < 10;
      ++at;
      ++taken;
      match_end = digit && taken >= kPhoneMinTail ? at : match_end;
      continue;
    }
    // Digits beyond ASCII: the whole run of them, whose last one is the furthest end.
    const DigitRun digits = decimal_digit_run(text, at);
    if (digits.digits == 0) break;
    at = digits.end;
    taken += digits.digits;
    match_end = taken >= kPhoneMinTail ? at : match_end;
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
    if (!in_run_class(c.value, kPhoneChars) && at != from) break;
    at += c.size;
  }
  return RunSearch{std::nullopt, at};
}

}  // namespace

std::optional<MatchSpan> find_card_match(std::string_view text, std::size_t start) {
  // Searches resume where the last match ended, often inside a run of digits and separators:
  // go on with that run at once.
  if (start < text.size() && is_ascii_run_member(static_cast<unsigned char>(text[start]), kCardChars)) {
    RunSearch search = card_match_in_run(text, start);
    if (search.match) return search.match;
    start = search.resume;
  }
  for (std::size_t from = start;;) {
    auto run = next_run(text, from, kCardChars, kCardMinChars);
    if (!run) return std::nullopt;
    RunSearch search = card_match_in_run(text, *run);
    if (search.match) return search.match;
    from = search.resume;
  }
}

std::optional<MatchSpan> find_accepted_card_match(std::string_view text, std::size_t start) {
  for (std::size_t from = start;;) {
    const auto match = find_card_match(text, from);
    if (!match) return std::nullopt;
    if (accept_card(text, match->start, match->end)) return match;
    std::size_t end = match->end;
    // On a long run of digits and separators the matches follow one another: take them in a row.
    while (const auto next = next_ascii_card_match(text, end)) {
      if (next->accepted) return next->match;
      end = next->match.end;
    }
    from = end;
  }
}

std::optional<MatchSpan> find_phone_match(std::string_view text, std::size_t start) {
  for (std::size_t from = start;;) {
    auto run = next_run(text, from, kPhoneChars, kPhoneMinChars);
    if (!run) return std::nullopt;
    std::size_t begin = *run;
    if (begin > from && text[begin - 1] == '+') --begin;
    RunSearch search = phone_match_in_run(text, begin);
    if (search.match) return search.match;
    from = search.resume;
  }
}

}  // namespace talvo::clientd
