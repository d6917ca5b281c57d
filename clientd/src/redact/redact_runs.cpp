#include "redact/redact_runs.h"

#include "redact/redact_ascii_masks.h"
#include "redact/redact_chars.h"

#include <algorithm>
#include <array>
#include <bit>

namespace talvo::clientd {

namespace {

// Bit i set: the byte at p + i is an ASCII character of the class; nothing when one of the
// kMaskBytes bytes is not ASCII.
[[gnu::always_inline]] inline std::optional<std::uint64_t> ascii_members(const unsigned char* p, RunClass run_class) {
  const AsciiMasks masks = ascii_masks(p);
  if (masks.non_ascii != 0) return std::nullopt;
  switch (run_class) {
    case kCardChars: return masks.digit | masks.blank_or_dash;
    case kPhoneChars: return masks.digit | masks.blank_or_dash | masks.dot | masks.parenthesis;
    case kIpv4Chars: return masks.digit | masks.dot;
  }
  return std::nullopt;
}

// A byte-level view of a class for finding its runs without decoding: an ASCII member counts
// one character, and so does a byte that can begin a decimal digit beyond ASCII; a continuation
// byte counts nothing and keeps the run; every other byte ends it. Counted so, each run of the
// class lies in a run with at least as many counted characters.
struct RunFilter {
  std::array<std::uint8_t, 256> counts{};
  std::array<std::size_t, 256> keeps{};  // all ones: the byte keeps the run
};

RunFilter make_run_filter(RunClass run_class) {
  RunFilter filter;
  const std::array<bool, 256>& digit_leads = decimal_digit_leads();
  for (std::size_t b = 0; b < 256; ++b) {
    const bool continuation = (b & 0xC0) == 0x80;
    const bool counted = b < 0x80 ? (kAsciiRunClasses[b] & run_class) != 0 : digit_leads[b];
    filter.counts[b] = counted ? 1 : 0;
    filter.keeps[b] = counted || continuation ? ~std::size_t{0} : 0;
  }
  return filter;
}

const RunFilter& run_filter(RunClass run_class) {
  static const RunFilter card = make_run_filter(kCardChars);
  static const RunFilter phone = make_run_filter(kPhoneChars);
  static const RunFilter ipv4 = make_run_filter(kIpv4Chars);
  switch (run_class) {
    case kCardChars: return card;
    case kPhoneChars: return phone;
    case kIpv4Chars: return ipv4;
  }
  return card;
}

struct FilteredRun {
  std::size_t begin = 0;
  bool ascii = false;  // all ASCII so far, so that the run is exactly one of the class
};

// The first run of the filter with at least `min_chars` counted characters at or after `from`:
// 64 ASCII bytes at a time as a bit mask, where a run is found with shifts; other bytes through
// the filter's tables, without branches, as membership changes too often to predict.
std::optional<FilteredRun> next_filtered_run(std::string_view text, std::size_t from, RunClass run_class,
                                             std::size_t min_chars) {
  constexpr std::size_t kChunk = kMaskBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const RunFilter& filter = run_filter(run_class);
  std::size_t chars = 0;  // the run so far: counted characters, where it begins, any non-ASCII byte
  std::size_t begin = from;
  std::size_t non_ascii = 0;
  std::size_t at = from;
  while (at < size) {
    std::size_t bytewise_end = size;
    if (size - at >= kChunk) {
      if (auto members = ascii_members(bytes + at, run_class)) {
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

ExactRun exact_run(std::string_view text, std::size_t begin, RunClass run_class, std::size_t min_chars) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const RunFilter& filter = run_filter(run_class);
  // The filter's run may begin inside a character that ended the previous one.
  while (begin < text.size() && (bytes[begin] & 0xC0) == 0x80) ++begin;
  std::size_t chars = 0;
  std::size_t run_begin = begin;
  std::size_t at = begin;
  while (at < text.size() && filter.keeps[bytes[at]] != 0) {
    const DecodedChar c = decode_char(text, at);
    if (in_run_class(c.value, run_class)) {
      if (chars++ == 0) run_begin = at;
      if (chars >= min_chars) return ExactRun{run_begin, at};
    } else {
      chars = 0;
    }
    at += c.size;
  }
  return ExactRun{std::nullopt, at};
}

}  // namespace

// The filter finds the candidates; only those with bytes beyond ASCII need decoding.
std::optional<std::size_t> next_run(std::string_view text, std::size_t from, RunClass run_class,
                                    std::size_t min_chars) {
  for (std::size_t at = from;;) {
    auto candidate = next_filtered_run(text, at, run_class, min_chars);
    if (!candidate) return std::nullopt;
    if (candidate->ascii) return candidate->begin;
    ExactRun exact = exact_run(text, candidate->begin, run_class, min_chars);
    if (exact.begin) return exact.begin;
    at = exact.end;
  }
}

// Most runs are short, so the first characters go one at a time; then 64 ASCII bytes at a time,
// as a run can be as long as the text.
std::size_t run_end(std::string_view text, std::size_t at, RunClass run_class) {
  constexpr std::size_t kShortRunBytes = 16;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (const std::size_t short_end = std::min(size, at + kShortRunBytes); at < short_end;) {
    const DecodedChar c = decode_char(text, at);
    if (!in_run_class(c.value, run_class)) return at;
    at += c.size;
  }
  while (at < size) {
    std::size_t bytewise_end = size;
    if (size - at >= kMaskBytes) {
      if (auto members = ascii_members(bytes + at, run_class)) {
        const auto n = static_cast<std::size_t>(std::countr_one(*members));
        at += n;
        if (n < kMaskBytes) return at;
        continue;
      }
      bytewise_end = at + kMaskBytes;
    }
    while (at < bytewise_end) {
      const DecodedChar c = decode_char(text, at);
      if (!in_run_class(c.value, run_class)) return at;
      at += c.size;
    }
  }
  return at;
}

DigitRun decimal_digit_run(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const std::array<std::uint8_t, 32>& blocks = two_byte_digit_blocks();
  DigitRun run{at, 0};
  while (run.end < size) {
    const unsigned char b = bytes[run.end];
    if (b < 0x80) {
      if (size - run.end >= kMaskBytes) {
        const auto n = static_cast<std::size_t>(std::countr_one(ascii_masks(bytes + run.end).digit));
        run.end += n;
        run.digits += n;
        if (n == kMaskBytes) continue;
        if (n > 0) continue;
        break;
      }
      if (b - unsigned{'0'} >= 10) break;
      ++run.end;
      ++run.digits;
      continue;
    }
    if ((b & 0xE0) == 0xC0 && blocks[b & 0x1F] != kIrregularDigits) {
      const std::uint8_t low = blocks[b & 0x1F];
      if (low == 0 || run.end + 1 >= size || static_cast<unsigned>(bytes[run.end + 1] - low) >= 10) break;
      run.end += 2;
      ++run.digits;
      continue;
    }
    const DecodedChar c = decode_char(text, run.end);
    if (!is_decimal_digit(c.value)) break;
    run.end += c.size;
    ++run.digits;
  }
  return run;
}

RunAround run_around(std::string_view text, std::size_t at, std::size_t floor, RunClass run_class) {
  RunAround run{at, at, 0};
  while (run.begin > floor) {
    auto before = char_before(text, run.begin);
    if (!before || !in_run_class(before->value, run_class) || run.begin - before->size < floor) break;
    run.begin -= before->size;
    ++run.chars;
  }
  while (run.end < text.size()) {
    const DecodedChar c = decode_char(text, run.end);
    if (!in_run_class(c.value, run_class)) break;
    run.end += c.size;
    ++run.chars;
  }
  return run;
}

}  // namespace talvo::clientd
