// The redaction pass: one pattern over one text, each accepted match replaced by a label.
#pragma once

#include <talvo/error.h>
#include "redact/redact_regex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::clientd {

// Judges one match [start, end) of the pass's input text; true accepts it.
using AcceptRule = bool (*)(std::string_view text, std::size_t start, std::size_t end);

// The rule of the configured patterns: every match is accepted.
bool accept_every_match(std::string_view text, std::size_t start, std::size_t end);

// What a built-in pattern can match, so that its search may skip text it cannot match and run
// the engine only on the stretch around a possible match. Both must hold for every match, and
// the pattern's look-arounds may read at most one character past a match's end. The search
// looks for the anchor first, which ordinary text seldom holds.
struct SearchHints {
  // Every match holds this byte.
  char anchor = 0;
  // No match holds any of these bytes (only ASCII bytes may be stops).
  std::array<bool, 256> stop{};
  // The length in bytes of the shortest match.
  std::size_t min_match_bytes = 0;
};

// Hints from the anchor byte and the ASCII characters that a match may hold; the other ASCII
// characters are stops.
SearchHints make_search_hints(char anchor, std::string_view allowed_ascii, std::size_t min_match_bytes);

// A matcher written for one fixed pattern (redact_direct.h): the leftmost match that starts at or
// after a position. It needs no engine, so it cannot fail.
using DirectMatcher = std::optional<MatchSpan> (*)(std::string_view text, std::size_t start);

// Where a pass takes its matches from: a compiled pattern, searched with or without hints, or a
// direct matcher.
class MatchSource {
 public:
  MatchSource(const Regex& regex, const SearchHints* hints = nullptr) : regex_(&regex), hints_(hints) {}
  MatchSource(DirectMatcher direct) : direct_(direct) {}

  const Regex* regex() const { return regex_; }
  const SearchHints* hints() const { return hints_; }
  DirectMatcher direct() const { return direct_; }

 private:
  const Regex* regex_ = nullptr;
  const SearchHints* hints_ = nullptr;
  DirectMatcher direct_ = nullptr;
};

// The matches of a pattern in a text, left to right: each search resumes at the end of the
// previous match, and an empty match that ends where the previous match ended is skipped (the
// search then resumes one character further on). With hints, the engine searches only the
// stretches of text between stop bytes that hold an anchor; the matches are the same. The
// engine's searches spend from `meter` (one of the finder's own when none is given), to which
// the finder adds the share of its text before its first search.
class MatchFinder {
 public:
  MatchFinder(std::string_view text, MatchSource source, WorkMeter* meter = nullptr)
      : text_(text), source_(source), meter_(meter != nullptr ? meter : &own_meter_) {}
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // The next match, nothing after the last one, or the engine's resource error.
  Result<std::optional<MatchSpan>> next();

 private:
  Result<std::optional<MatchSpan>> find_from(std::size_t pos);
  Result<std::optional<MatchSpan>> find_hinted(std::size_t pos);
  Result<std::optional<MatchSpan>> engine_find(std::string_view subject, std::size_t pos);
  std::optional<std::size_t> next_anchor(std::size_t pos) const;

  std::string_view text_;
  MatchSource source_;
  WorkMeter own_meter_;
  WorkMeter* meter_;  // what the searches may still do
  bool share_added_ = false;
  std::size_t pos_ = 0;
  std::optional<std::size_t> last_end_;
  bool done_ = false;
  // The stretch between stop bytes around the last anchor, and where the engine's view ends.
  std::size_t stretch_begin_ = 0;
  std::size_t stretch_stop_ = 0;  // the stop byte that ends it, or the end of the text
  std::size_t stretch_end_ = 0;
  bool stretch_open_ = false;  // no stop near enough after the anchor: the engine sees the rest
};

struct PassResult {
  std::string text;
  std::uint64_t count = 0;
};

// The pass into `out`, whose storage is reused: the count of replacements. `out` holds the new
// text when the count is above 0 and is left unchanged when it is 0. The same failure as
// redact_pass.
Result<std::uint64_t> redact_pass_into(std::string_view text, MatchSource source, std::string_view label,
                                       AcceptRule accept, std::string& out, WorkMeter* meter = nullptr);

// Rewrites `text`: every match that `accept` accepts becomes `label`, every other match and the
// text between matches is copied unchanged. `accept` always reads the input text. Fails only
// when the engine runs out of a resource or `meter` (the pass's own when none is given) runs
// out; no partial text is returned then.
Result<PassResult> redact_pass(std::string_view text, MatchSource source, std::string_view label, AcceptRule accept,
                               WorkMeter* meter = nullptr);

}  // namespace talvo::clientd
