// serde_json's syntax errors, found again for the stretch of input where nlohmann's parser
// stopped.
//
// nlohmann reports its own wording and positions; the gateway's tooling and our messages use
// serde_json's. When nlohmann refuses a document, the tokeniser knows the end of the last good
// token and what the grammar expects next; diagnose_syntax re-reads from there by serde_json's
// rules (at most the separators and one token) and gives serde_json's message and position.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace talvo::protocol {

// What the grammar expects after the last good token.
enum class SyntaxExpect {
  Value,              // the top-level value
  FirstElementOrEnd,  // after "["
  ElementCommaOrEnd,  // after an element
  FirstKeyOrEnd,      // after "{"
  Colon,              // after a key
  MemberCommaOrEnd,   // after a member's value
};

struct SyntaxFault {
  std::string_view message;  // serde_json's text, static
  std::size_t offset;        // serde_json's index: the fault is the byte at offset - 1
};

// The first serde_json syntax error at or after `offset`, or nothing when the next stretch is
// well-formed (which would mean the two parsers disagree).
std::optional<SyntaxFault> diagnose_syntax(std::string_view input, std::size_t offset, SyntaxExpect expect);

// The serde_json messages that the tokeniser raises itself.
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kExpectedValue = "expected value";

}  // namespace talvo::protocol
