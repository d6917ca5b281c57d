// Finding line terminators (LF, CR, CR LF) in event-stream bytes, sixteen bytes per step where
// the processor allows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvo::protocol::detail {

// The first CR or LF in [p, end), or end when there is none.
inline const std::uint8_t* find_line_break(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && *p != '\n' && *p != '\r') ++p;
  return p;
}

// The lines of a block, without their terminators. A last line without terminator counts;
// empty lines are handed out too, for the caller to skip.
class LineSplitter {
 public:
  explicit LineSplitter(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::optional<std::span<const std::uint8_t>> next() {
    if (p_ == end_) return std::nullopt;
    const std::uint8_t* start = p_;
    const std::uint8_t* stop = find_line_break(p_, end_);
    p_ = stop;
    if (p_ != end_) {
      bool cr_lf = *p_ == '\r' && p_ + 1 != end_ && p_[1] == '\n';
      p_ += cr_lf ? 2 : 1;
    }
    return std::span<const std::uint8_t>(start, static_cast<std::size_t>(stop - start));
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace talvo::protocol::detail
