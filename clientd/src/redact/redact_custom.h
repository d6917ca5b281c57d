// What a configured pattern becomes before PCRE2 compiles it.
//
// Two changes, and no other: the word escapes take the word class of the built-in detectors, and
// callouts are placed so that the work of a search can be metered (redact_regex.h).
//
// Word class. PCRE2's Unicode "\w" takes every number (N) and no marks; the detectors' "\b" is a
// boundary of letters, marks, decimal digits and connector punctuation (L, M, Nd, Pc). So "\w",
// "\W", "\b" and "\B" are spelled out on that class, outside character classes and inside them
// ("[\b]" stays a backspace). Everything else reads as PCRE2 reads it.
//
// Callouts. A callout costs about as much as a few pattern items, so they stand only where the
// engine can come back to a point again and again: after every quantifier (a repeat that gives
// back or takes one more), after the first item of every alternative but a group's first (the
// next alternative tried), in an empty alternative, after every subroutine call, and after every
// 64 items in a row without one. Before every backreference a callout of its own charges the
// comparison it may make. Between two callouts the engine so runs at most a bounded number of
// items, and whatever it scans moves the position that the next callout reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::clientd {

// The callout numbers that rewrite_custom_pattern places; a pattern's own callouts count like
// kWorkCallout.
inline constexpr std::uint32_t kWorkCallout = 1;
inline constexpr std::uint32_t kBackreferenceCallout = 2;

// The pattern with the word escapes spelled out and the work callouts in place. `pattern` must
// compile as written (in the redactor's options): the result then compiles and matches exactly
// what `pattern` matches, but for the word class.
std::string rewrite_custom_pattern(std::string_view pattern);

// The same with the word escapes left as they are: callouts only, so that it matches exactly what
// `pattern` matches.
std::string with_work_callouts(std::string_view pattern);

}  // namespace talvo::clientd
