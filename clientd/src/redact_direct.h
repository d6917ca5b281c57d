// Direct matchers for the card and phone patterns. Both patterns are runs of digits and a few
// separators with no real choice in them, so a matcher written for each finds the engine's matches
// (leftmost-first, greedy, Unicode "\d" and "\b") in one forward scan. On digit-dense text they
// run several times faster than PCRE2, whose cost there is one search per short digit run. The
// patterns as written stay the definition: tests and the fuzzer compare these matchers with PCRE2.
#pragma once

#include "redact_regex.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace talvo::clientd {

// "\b\d(?:[ -]?\d){12,18}\b": the leftmost match that starts at or after `start` (a character
// boundary; the character before it counts for the leading "\b").
std::optional<MatchSpan> find_card_match(std::string_view text, std::size_t start);

// "\+?\(?\d[\d ().-]{4,}\d": the leftmost match that starts at or after `start`.
std::optional<MatchSpan> find_phone_match(std::string_view text, std::size_t start);

}  // namespace talvo::clientd
