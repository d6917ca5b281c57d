// The five built-in detectors: e-mail, IPv6, IPv4, card and phone, in the order they run.
//
// The patterns below are the detectors' definitions. They are written for a Unicode regex
// engine with Perl syntax: "\d" is any decimal digit (Nd), "\b" a boundary between a word
// character (letter, mark, decimal digit, connector punctuation) and anything else, "(?i)" folds
// by Unicode simple case folding. The IPv6 detector runs an engine form of its pattern for
// PCRE2, with possessive repeats and (*SKIP) where no backtracking into them can lead to a
// match, so that every search takes linear time; it finds the same matches, and its callouts
// meter its work like a configured pattern's. The e-mail, IPv4,
// card and phone patterns have direct matchers instead (redact_direct.h).
#pragma once

#include "redact/redact_chars.h"
#include "redact/redact_pass.h"
#include "redact/redact_regex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::clientd {

inline constexpr std::string_view email_pattern =
    R"((?i)\b[a-z0-9._%+-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}\b)";
inline constexpr std::string_view ipv6_pattern = R"((?i)[0-9a-f]*(?::[0-9a-f]*){2,}(?:\.[0-9]+){0,3})";
inline constexpr std::string_view ipv4_template = R"(\b{}(?:\.{}){3}\b)";
inline constexpr std::string_view ipv4_octet_pattern = R"((?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))";
inline constexpr std::string_view card_pattern = R"(\b\d(?:[ -]?\d){12,18}\b)";
inline constexpr std::string_view phone_pattern = R"(\+?\(?\d[\d ().-]{4,}\d)";

// The IPv4 template with the octet pattern put in at both places.
std::string ipv4_pattern();

// What a pass runs: where its matches come from and the rule that judges them.
struct PassPlan {
  MatchSource source;
  AcceptRule accept;
};

struct Detector {
  std::string_view name;
  std::string_view label;
  // IPv6 runs the engine form of its pattern with search hints; the others run a direct matcher
  // (redact_direct.h).
  std::optional<Regex> regex;
  SearchHints hints;
  DirectMatcher direct = nullptr;
  AcceptRule accept;
  // A matcher of only the matches that `accept` accepts, in the order and with the rejected
  // matches consumed as the pass would meet them; it can pass over stretches where the rule
  // refuses every match.
  DirectMatcher accepted = nullptr;

  // Every match of the pattern.
  MatchSource source() const { return direct != nullptr ? MatchSource(direct) : MatchSource(*regex, &hints); }
  // What the detector's pass runs: the same replacements as source() and accept.
  PassPlan pass_plan() const {
    if (accepted != nullptr) return {MatchSource(accepted), accept_every_match};
    return {source(), accept};
  }
};

// A written pattern with each "\b" spelled as look-arounds on kWordClass: its meaning in PCRE2
// syntax, against which the engine forms and direct matchers are checked.
std::string with_unicode_word_boundaries(std::string_view pattern);

// The five detectors in running order, compiled on first use and kept for the process. A
// built-in pattern that fails to compile ends the process ("built-in pattern is valid").
const std::array<Detector, 5>& builtin_detectors();

// The acceptance rules (text, match start, match end).
bool accept_email(std::string_view text, std::size_t start, std::size_t end);
bool accept_ipv6(std::string_view text, std::size_t start, std::size_t end);
bool accept_ipv4(std::string_view text, std::size_t start, std::size_t end);
bool accept_card(std::string_view text, std::size_t start, std::size_t end);
// The card rule on a match of `length` bytes (at most kMaskBytes; the 16-byte blocks that hold
// it must be readable) whose ASCII digits are the set bits of `digits`.
bool accept_card_digits(const unsigned char* match, std::size_t length, std::uint64_t digits);
bool accept_phone(std::string_view text, std::size_t start, std::size_t end);

// The ASCII digits of a match as numbers 0 to 9, in order.
std::vector<std::uint8_t> collect_digits(std::string_view match);
// The pieces between '.' characters, empty pieces kept.
std::vector<std::string_view> split_on_dots(std::string_view match);
// The pieces between ' ', '-' and '.' characters, empty pieces dropped.
std::vector<std::string_view> split_phone_groups(std::string_view match);
// The byte length of each piece.
std::vector<std::size_t> group_lengths(const std::vector<std::string_view>& pieces);

// RFC 4291 section 2.2 text form (no brackets, zone or prefix): the eight 16-bit groups.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
// Four decimal numbers 0 to 255 without leading zeros, joined by '.'.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

}  // namespace talvo::clientd
