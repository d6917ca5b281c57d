// Direct matchers for the e-mail, IPv4, card and phone patterns. Each pattern has little real
// choice in it, so a matcher written for it finds the engine's matches (leftmost-first, greedy,
// Unicode "\d", "\b" and case folding) in one forward scan, in time linear in the text. On text
// dense in candidates they run several times faster than PCRE2, whose cost there is one search
// per candidate. The patterns as written stay the definition: tests and the fuzzer compare these
// matchers with PCRE2.
#pragma once

#include "redact/redact_regex.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace talvo::clientd {

// The e-mail pattern: the leftmost match that starts at or after `start` (a character boundary;
// the character before it counts for the leading "\b").
std::optional<MatchSpan> find_email_match(std::string_view text, std::size_t start);

// The IPv4 pattern: the leftmost match that starts at or after `start`, likewise.
std::optional<MatchSpan> find_ipv4_match(std::string_view text, std::size_t start);

// The IPv4 matches that accept_ipv4 accepts, as the pass meets them: the leftmost one at or
// after `start` (0, or where an accepted match ended), rejected matches consumed on the way.
std::optional<MatchSpan> find_accepted_ipv4_match(std::string_view text, std::size_t start);

// "\b\d(?:[ -]?\d){12,18}\b": the leftmost match that starts at or after `start` (a character
// boundary; the character before it counts for the leading "\b").
std::optional<MatchSpan> find_card_match(std::string_view text, std::size_t start);

// The card matches that accept_card accepts, as the pass meets them (see
// find_accepted_ipv4_match).
std::optional<MatchSpan> find_accepted_card_match(std::string_view text, std::size_t start);

// "\+?\(?\d[\d ().-]{4,}\d": the leftmost match that starts at or after `start`.
std::optional<MatchSpan> find_phone_match(std::string_view text, std::size_t start);

}  // namespace talvo::clientd
