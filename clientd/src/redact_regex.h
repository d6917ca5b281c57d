// Regex: one compiled PCRE2 pattern of the redactor, JIT-compiled, immutable and shared.
//
// Patterns compile in Unicode mode (UTF + UCP: "\d", "\w", "\b" and "(?i)" follow Unicode),
// '$' matches only at the very end, '.' stops only at a line feed. The JIT is required: without
// it PCRE2's interpreter takes tens of seconds on long runs of hex digits.
//
// Matching never turns an engine failure into "no match": a search that ends in a resource error
// (JIT stack, match limit) is an Error, so that text is never passed through unredacted. Scratch
// space (match data, JIT stack) is per thread; the compiled code is shared by all threads.
#pragma once

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace talvo::clientd {

// The largest compiled pattern that the redactor accepts, as PCRE2_INFO_SIZE measures it.
inline constexpr std::size_t kMaxCompiledPatternSize = 1024 * 1024;

// A match: byte offsets [start, end) into the subject.
struct MatchSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

// How much matching work a pattern may spend on one search.
enum class MatchBudget {
  // The built-in detectors: patterns written to match in linear time, so no limit may stop
  // them on any input the daemon accepts (bodies up to 16 MiB).
  Unlimited,
  // Configured patterns: bounded in proportion to the subject, so that a pattern that
  // backtracks catastrophically fails the request instead of occupying a thread for hours.
  ProportionalToSubject,
};

class Regex {
 public:
  // Compiles and JIT-compiles `pattern`. Fails with the engine's error text (with the offset of
  // the fault), when the compiled size exceeds kMaxCompiledPatternSize, or when the JIT cannot
  // compile the pattern (the pattern may also have switched the JIT off with "(*NO_JIT)").
  static Result<Regex> compile(std::string_view pattern, MatchBudget budget);

  // The leftmost match of the pattern that starts at or after `start` in `subject`, or nothing.
  // `start` is a character boundary and at most subject.size(); characters before `start` are
  // seen by look-behinds. Fails only when the engine stops for lack of a resource.
  Result<std::optional<MatchSpan>> find_at(std::string_view subject, std::size_t start) const;

 private:
  struct Code;
  Regex(std::shared_ptr<const Code> code, MatchBudget budget) : code_(std::move(code)), budget_(budget) {}

  std::shared_ptr<const Code> code_;
  MatchBudget budget_;
};

}  // namespace talvo::clientd
