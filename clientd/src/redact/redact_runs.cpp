#include "redact/redact_runs.h"

#include "redact/redact_ascii_masks.h"
#include "redact/redact_chars.h"

#include <algorithm>
#include <array>
#include <bit>

namespace talvo::clientd {

namespace {

// The kMaskBytes bytes at p: bit i of `members` set when the byte at p + i is an ASCII
// character of the class, of `non_ascii` when it is beyond ASCII.
struct ChunkMembers {
  std::uint64_t members = 0;
  std::uint64_t non_ascii = 0;
};

[[gnu::always_inline]] inline ChunkMembers chunk_members(const unsigned char* p, RunClass run_class) {
  const AsciiMasks masks = ascii_masks(p);
  switch (run_class) {
    case kCardChars: return {masks.digit | masks.blank_or_dash, masks.non_ascii};
    case kPhoneChars: return {masks.digit | masks.blank_or_dash | masks.dot | masks.parenthesis, masks.non_ascii};
    case kIpv4Chars: return {masks.digit | masks.dot, masks.non_ascii};
  }
  return {0, masks.non_ascii};
}

// Bit i set: the byte at p + i is an ASCII character of the class; nothing when one of the
// kMaskBytes bytes is not ASCII.
[[gnu::always_inline]] inline std::optional<std::uint64_t> ascii_members(const unsigned char* p, RunClass run_class) {
  const ChunkMembers chunk = chunk_members(p, run_class);
  if (chunk.non_ascii != 0) return std::nullopt;
  return chunk.members;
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

// The filter's run that reaches the chunk being read: counted characters, where it begins, and
// whether it holds a byte beyond ASCII (all ones, or 0).
struct FilterState {
  std::size_t chars = 0;
  std::size_t begin = 0;
  std::size_t non_ascii = 0;
};

// The lead bytes that can begin a decimal digit beyond ASCII (decimal_digit_leads), listed for
// comparing 16 bytes at a time; Unicode has them in few blocks.
constexpr std::size_t kMaxDigitLeads = 12;
struct DigitLeadBytes {
  std::array<unsigned char, kMaxDigitLeads> bytes{};
  std::size_t count = 0;
  bool listed = false;  // false when there are more than kMaxDigitLeads
};

const DigitLeadBytes& digit_lead_bytes() {
  static const DigitLeadBytes leads = [] {
    DigitLeadBytes out;
    const std::array<bool, 256>& table = decimal_digit_leads();
    for (std::size_t b = 0x80; b < 0x100; ++b) {
      if (!table[b]) continue;
      if (out.count == kMaxDigitLeads) return DigitLeadBytes{};
      out.bytes[out.count++] = static_cast<unsigned char>(b);
    }
    out.listed = true;
    return out;
  }();
  return leads;
}

inline std::uint64_t low_bits(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

#if defined(__SSE2__)

// The filter over 64 bytes that hold some beyond ASCII, as bit masks: `members` the ASCII members
// of the class (given), and from the bytes the lead bytes of digits and the continuation bytes.
// Then the filter's runs are the runs of kept bits, and each counts its counted bits: only runs
// of at least `min_chars` bytes can count `min_chars`. Returns the run found, or updates `state`
// with the run that reaches the end of the chunk.
std::optional<FilteredRun> mixed_chunk(const unsigned char* p, std::size_t at, std::uint64_t members,
                                       std::uint64_t non_ascii, std::size_t min_chars, FilterState& state) {
  const DigitLeadBytes& leads = digit_lead_bytes();
  std::uint64_t lead = 0;
  std::uint64_t continuation = 0;
  for (int block = 0; block < 4; ++block) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
    __m128i is_lead = _mm_setzero_si128();
    for (std::size_t i = 0; i < leads.count; ++i)
      is_lead = _mm_or_si128(is_lead, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(leads.bytes[i]))));
    // 0x80 to 0xBF compare as -128 to -65.
    const __m128i is_continuation = _mm_cmplt_epi8(v, _mm_set1_epi8(-64));
    lead |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(is_lead))) << (16 * block);
    continuation |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(is_continuation)))
                    << (16 * block);
  }
  const std::uint64_t counted = members | lead;
  const std::uint64_t keep = counted | continuation;
  // The run carried in from the chunk before.
  const auto first = static_cast<std::size_t>(std::countr_one(keep));
  std::uint64_t rest = keep;
  if (state.chars > 0 && first > 0) {
    const std::uint64_t in = low_bits(first);
    const std::size_t chars = state.chars + count_bits(counted & in);
    const bool ascii = state.non_ascii == 0 && (non_ascii & in) == 0;
    if (chars >= min_chars) return FilteredRun{state.begin, ascii};
    if (first == kMaskBytes) {
      state.chars = chars;
      state.non_ascii = ascii ? 0 : ~std::size_t{0};
      return std::nullopt;
    }
    rest &= ~in;
  }
  for (std::uint64_t long_runs = run_starts(rest, min_chars); long_runs != 0;) {
    const auto begin = static_cast<std::size_t>(std::countr_zero(long_runs));
    const std::uint64_t in = low_bits(static_cast<std::size_t>(std::countr_one(rest >> begin))) << begin;
    if (count_bits(counted & in) >= min_chars) return FilteredRun{at + begin, (non_ascii & in) == 0};
    long_runs &= ~in;
  }
  // The run that reaches the end, counted afresh unless it is the one carried in.
  const auto last = static_cast<std::size_t>(std::countl_one(keep));
  const std::uint64_t in = ~low_bits(kMaskBytes - last);
  state.chars = last == 0 ? 0 : count_bits(counted & in);
  state.begin = at + kMaskBytes - last;
  state.non_ascii = (non_ascii & in) != 0 ? ~std::size_t{0} : 0;
  return std::nullopt;
}

#endif

// The first run of the filter with at least `min_chars` counted characters at or after `from`:
// 64 ASCII bytes at a time as a bit mask, where a run is found with shifts; other bytes through
// the filter's tables, without branches, as membership changes too often to predict.
std::optional<FilteredRun> next_filtered_run(std::string_view text, std::size_t from, RunClass run_class,
                                             std::size_t min_chars) {
  constexpr std::size_t kChunk = kMaskBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const RunFilter& filter = run_filter(run_class);
  FilterState state{0, from, 0};
  std::size_t at = from;
  while (at < size) {
    std::size_t bytewise_end = size;
    if (size - at >= kChunk) {
      const ChunkMembers chunk = chunk_members(bytes + at, run_class);
      if (chunk.non_ascii == 0) {
        const std::uint64_t m = chunk.members;
        const auto leading = static_cast<std::size_t>(std::countr_one(m));
        if (state.chars + leading >= min_chars) {
          return FilteredRun{state.chars > 0 ? state.begin : at, state.chars == 0 || state.non_ascii == 0};
        }
        if (const std::uint64_t starts = run_starts(m, min_chars); starts != 0) {
          return FilteredRun{at + static_cast<std::size_t>(std::countr_zero(starts)), true};
        }
        state.chars = static_cast<std::size_t>(std::countl_one(m));
        state.non_ascii = 0;
        at += kChunk;
        state.begin = at - state.chars;
        continue;
      }
#if defined(__SSE2__)
      if (digit_lead_bytes().listed) {
        if (auto run = mixed_chunk(bytes + at, at, chunk.members, chunk.non_ascii, min_chars, state)) return run;
        at += kChunk;
        continue;
      }
#endif
      bytewise_end = at + kChunk;
    }
    for (; at < bytewise_end; ++at) {
      const unsigned char b = bytes[at];
      const std::size_t keep = filter.keeps[b];
      state.chars = (state.chars + filter.counts[b]) & keep;
      state.non_ascii = (state.non_ascii | (b >> 7)) & keep;
      state.begin = (state.begin & keep) | ((at + 1) & ~keep);
      if (state.chars >= min_chars) return FilteredRun{state.begin, state.non_ascii == 0};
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

namespace {

// How many two-byte digits of one block (lead byte `lead`, continuation bytes from `low` on) follow
// one another from p, 16 bytes at a time: a number written in another script keeps to one block.
std::size_t two_byte_digits(const unsigned char* p, std::size_t available, unsigned char lead, std::uint8_t low) {
  std::size_t digits = 0;
#if defined(__SSE2__)
  constexpr std::size_t kBlockBytes = 16;
  constexpr unsigned kOddBits = 0xAAAA;
  const __m128i leads = _mm_set1_epi8(static_cast<char>(lead));
  const __m128i lows = _mm_set1_epi8(static_cast<char>(low));
  const __m128i nines = _mm_set1_epi8(9);
  for (; available - 2 * digits >= kBlockBytes;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * digits));
    const __m128i offset = _mm_sub_epi8(v, lows);
    const auto is_lead = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, leads)));
    const auto in_block = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, nines), offset)));
    // Bit 2k: the k-th pair is a digit; the odd bits filled, so that the trailing ones count pairs.
    const unsigned pairs = (is_lead & (in_block >> 1)) | kOddBits;
    const auto n = static_cast<std::size_t>(std::countr_one(pairs)) / 2;
    digits += n;
    if (n < kBlockBytes / 2) return digits;
  }
#endif
  for (; available - 2 * digits >= 2; ++digits) {
    const unsigned char* pair = p + 2 * digits;
    if (pair[0] != lead || static_cast<unsigned>(pair[1] - low) >= 10) break;
  }
  return digits;
}

}  // namespace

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
      const std::size_t more = two_byte_digits(bytes + run.end, size - run.end, b, low);
      run.end += 2 * more;
      run.digits += more;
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
