// Runs of digits and a few punctuation characters: where the matches of the card, phone and IPv4
// patterns can lie. Every match of these patterns lies in a run of at least so many characters of
// its class, so finding such runs quickly is most of the cost of scanning text that holds none.
#pragma once

#include "redact/redact_chars.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo::clientd {

// The characters of a pattern: decimal digits (Unicode Nd, as "\d" matches) and some ASCII.
enum RunClass : std::uint8_t {
  kCardChars = 1,   // "\d" or "[ -]"
  kPhoneChars = 2,  // "[\d ().-]"
  kIpv4Chars = 4,   // "\d" or "."
};

// The classes of each ASCII character.
inline constexpr std::array<std::uint8_t, 128> kAsciiRunClasses = [] {
  std::array<std::uint8_t, 128> classes{};
  for (char c = '0'; c <= '9'; ++c) classes[static_cast<unsigned char>(c)] = kCardChars | kPhoneChars | kIpv4Chars;
  for (char c : {' ', '-'}) classes[static_cast<unsigned char>(c)] = kCardChars | kPhoneChars;
  for (char c : {'(', ')'}) classes[static_cast<unsigned char>(c)] = kPhoneChars;
  classes[static_cast<unsigned char>('.')] = kPhoneChars | kIpv4Chars;
  return classes;
}();

// Whether an ASCII byte belongs to the class.
inline bool is_ascii_run_member(unsigned char byte, RunClass run_class) {
  return byte < 0x80 && (kAsciiRunClasses[byte] & run_class) != 0;
}

inline bool in_run_class(char32_t c, RunClass run_class) {
  return c < 0x80 ? (kAsciiRunClasses[c] & run_class) != 0 : is_decimal_digit(c);
}

// Where the first run of at least `min_chars` characters of the class that lies at or after
// `from` (a character boundary) begins.
std::optional<std::size_t> next_run(std::string_view text, std::size_t from, RunClass run_class, std::size_t min_chars);

// The first character boundary at or after `at` where a character out of the class begins, or
// the end of the text.
std::size_t run_end(std::string_view text, std::size_t at, RunClass run_class);

// The run of decimal digits (Nd, ASCII or not) that begins at `at`: where it ends and how many
// digits it has. ASCII digits go 64 bytes at a time and two-byte digits through a table, so
// that long runs of digits of any script cost little per digit.
struct DigitRun {
  std::size_t end = 0;
  std::size_t digits = 0;
};
DigitRun decimal_digit_run(std::string_view text, std::size_t at);

// The run of the class around the character of the class that begins at `at`: where it begins
// (not before `floor`, a character boundary), where it ends, and how many characters it has.
struct RunAround {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t chars = 0;
};
RunAround run_around(std::string_view text, std::size_t at, std::size_t floor, RunClass run_class);

}  // namespace talvo::clientd
