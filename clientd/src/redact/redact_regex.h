// Regex: one compiled PCRE2 pattern of the redactor, JIT-compiled, immutable and shared.
//
// Patterns compile in Unicode mode (UTF + UCP: "\d", "\w", "\b" and "(?i)" follow Unicode),
// '$' matches only at the very end, '.' stops only at a line feed. The JIT is required: without
// it PCRE2's interpreter takes tens of seconds on long runs of hex digits.
//
// Matching never turns an engine failure into "no match": a search that ends in a resource error
// (JIT stack, match limit, work budget) is an Error, so that text is never passed through
// unredacted. Scratch space (match data, JIT stack) is per thread; the compiled code is shared by
// all threads.
#pragma once

#include <talvo/error.h>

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

// The work that the searches of one request may still do, in steps. A pattern with callouts (the
// configured patterns, redact_custom.h, and the IPv6 detector) spends one step at each callout and
// one more per byte that the position moved since the one before, and at a callout before a
// backreference also the length of the longest group captured so far, which bounds the
// comparison. The budget is a fixed allowance for the whole request and a share per byte of each
// text that a pass hands the engine, so it grows linearly with the request however it is cut into
// texts: a pattern that backtracks without end stops within a fraction of a second instead of
// holding a thread for minutes, and so does a request of many short texts that each cost a lot.
class WorkMeter {
 public:
  static constexpr std::uint64_t kBaseSteps = 1'000'000;
  static constexpr std::uint64_t kStepsPerByte = 32;

  // A pass adds the share of its text once, before its first search.
  void allow(std::size_t text_size) {
    budget_ += kStepsPerByte * static_cast<std::uint64_t>(text_size);
    text_bytes_ += text_size;
  }

  // Spends `steps`; false, leaving nothing, when they are more than what is left.
  bool spend(std::uint64_t steps) {
    if (exhausted_ || steps > budget_ - spent_) {
      spent_ = budget_;
      exhausted_ = true;
      return false;
    }
    spent_ += steps;
    return true;
  }
  bool exhausted() const { return exhausted_; }
  std::uint64_t budget() const { return budget_; }
  // The bytes of text that the passes' shares stand for.
  std::uint64_t text_bytes() const { return text_bytes_; }

  // Where the last callout stood; a search begins at its start position.
  std::size_t position = 0;

 private:
  std::uint64_t budget_ = kBaseSteps;
  std::uint64_t spent_ = 0;
  std::uint64_t text_bytes_ = 0;
  bool exhausted_ = false;
};

class Regex {
 public:
  // Compiles and JIT-compiles `pattern`. Fails with the engine's error text (with the offset of
  // the fault), when the compiled size exceeds kMaxCompiledPatternSize, or when the JIT cannot
  // compile the pattern (the pattern may also have switched the JIT off with "(*NO_JIT)").
  static Result<Regex> compile(std::string_view pattern, MatchBudget budget);

  // Compiles `pattern` without the JIT only to tell whether it is valid: fails with the engine's
  // error text and the offset of the fault.
  static Result<void> check_syntax(std::string_view pattern);

  // The leftmost match of the pattern that starts at or after `start` in `subject`, or nothing.
  // `start` is a character boundary and at most subject.size(); characters before `start` are
  // seen by look-behinds. The pattern's callouts spend from `meter`, when given. Fails only when
  // the engine stops for lack of a resource or `meter` runs out.
  Result<std::optional<MatchSpan>> find_at(std::string_view subject, std::size_t start,
                                           WorkMeter* meter = nullptr) const;

 private:
  struct Code;
  Regex(std::shared_ptr<const Code> code, MatchBudget budget) : code_(std::move(code)), budget_(budget) {}

  std::shared_ptr<const Code> code_;
  MatchBudget budget_;
};

}  // namespace talvo::clientd
