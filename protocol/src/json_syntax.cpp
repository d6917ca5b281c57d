#include "json_syntax.h"

#include <talvo/utf8.h>

#include <cstdint>
#include <string>

namespace talvo::protocol {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

// serde_json's two ways of placing a fault: on the byte just consumed, or on the byte peeked at
// (which, at the end of input, is the last byte).
struct Scan {
  std::string_view in;
  std::size_t i = 0;

  bool eof() const { return i >= in.size(); }
  unsigned char byte() const { return static_cast<unsigned char>(in[i]); }
  SyntaxFault consumed(std::string_view message) const { return {message, i}; }
  SyntaxFault peeked(std::string_view message) const { return {message, i < in.size() ? i + 1 : in.size()}; }
  void skip_whitespace() {
    while (!eof() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) ++i;
  }
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits of a \u escape: serde_json takes all four before judging them.
std::optional<SyntaxFault> hex_escape(Scan& s, std::uint32_t& out) {
  if (s.in.size() - s.i < 4) {
    s.i = s.in.size();
    return s.consumed(kEofString);
  }
  out = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(s.byte());
    ++s.i;
    if (v < 0) ok = false;
    out = (out << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
  }
  if (!ok) return s.consumed(kInvalidEscape);
  return std::nullopt;
}

std::optional<SyntaxFault> unicode_escape(Scan& s, std::string& scratch) {
  std::uint32_t n = 0;
  if (auto f = hex_escape(s, n)) return f;
  if (n >= 0xdc00 && n <= 0xdfff) return s.consumed(kLoneSurrogate);
  if (n < 0xd800 || n > 0xdbff) {
    talvo::append_utf8(scratch, n);
    return std::nullopt;
  }
  for (char expected : {'\\', 'u'}) {
    if (s.eof()) return s.consumed(kEofString);
    if (s.in[s.i] != expected) {
      ++s.i;
      return s.consumed(kUnexpectedEndOfHexEscape);
    }
    ++s.i;
  }
  std::uint32_t n2 = 0;
  if (auto f = hex_escape(s, n2)) return f;
  if (n2 < 0xdc00 || n2 > 0xdfff) return s.consumed(kLoneSurrogate);
  talvo::append_utf8(scratch, 0x10000 + (((n - 0xd800) << 10) | (n2 - 0xdc00)));
  return std::nullopt;
}

// A string from its opening quote at s.i; on success s.i is past the closing quote.
std::optional<SyntaxFault> string_token(Scan& s) {
  ++s.i;
  std::string scratch;
  while (true) {
    if (s.eof()) return s.consumed(kEofString);
    unsigned char c = s.byte();
    ++s.i;
    if (c == '"') {
      if (!talvo::is_valid_utf8(scratch)) return s.consumed(kInvalidCodePoint);
      return std::nullopt;
    }
    if (c < 0x20) return s.consumed(kControlCharacter);
    if (c != '\\') {
      scratch.push_back(static_cast<char>(c));
      continue;
    }
    if (s.eof()) return s.consumed(kEofString);
    unsigned char e = s.byte();
    ++s.i;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': scratch.push_back('x'); break;
      case 'u':
        if (auto f = unicode_escape(s, scratch)) return f;
        break;
      default: return s.consumed(kInvalidEscape);
    }
  }
}

std::optional<SyntaxFault> digits_after(Scan& s) {
  if (s.eof()) return s.consumed(kEofValue);
  unsigned char c = s.byte();
  ++s.i;
  if (!is_digit(c)) return s.consumed(kInvalidNumber);
  while (!s.eof() && is_digit(s.byte())) ++s.i;
  return std::nullopt;
}

// A number from its first byte at s.i. A well-formed number that nlohmann refused is out of range.
std::optional<SyntaxFault> number_token(Scan& s) {
  if (s.in[s.i] == '-') ++s.i;
  if (s.eof()) return s.consumed(kEofValue);
  unsigned char first = s.byte();
  ++s.i;
  if (first == '0') {
    if (!s.eof() && is_digit(s.byte())) return s.peeked(kInvalidNumber);
  } else if (is_digit(first)) {
    while (!s.eof() && is_digit(s.byte())) ++s.i;
  } else {
    return s.consumed(kInvalidNumber);
  }
  if (!s.eof() && s.byte() == '.') {
    ++s.i;
    if (s.eof()) return s.peeked(kEofValue);
    if (!is_digit(s.byte())) return s.peeked(kInvalidNumber);
    while (!s.eof() && is_digit(s.byte())) ++s.i;
  }
  if (!s.eof() && (s.byte() == 'e' || s.byte() == 'E')) {
    ++s.i;
    if (!s.eof() && (s.byte() == '+' || s.byte() == '-')) ++s.i;
    if (auto f = digits_after(s)) return f;
  }
  return s.consumed(kNumberOutOfRange);
}

std::optional<SyntaxFault> ident_token(Scan& s, std::string_view rest) {
  ++s.i;
  for (char expected : rest) {
    if (s.eof()) return s.consumed(kEofValue);
    char c = s.in[s.i];
    ++s.i;
    if (c != expected) return s.consumed(kExpectedIdent);
  }
  return std::nullopt;
}

std::optional<SyntaxFault> after(Scan& s, SyntaxExpect expect);

// One value at s.i (white space first).
std::optional<SyntaxFault> value(Scan& s) {
  s.skip_whitespace();
  if (s.eof()) return s.peeked(kEofValue);
  switch (s.byte()) {
    case 'n': return ident_token(s, "ull");
    case 't': return ident_token(s, "rue");
    case 'f': return ident_token(s, "alse");
    case '"': return string_token(s);
    case '[': ++s.i; return after(s, SyntaxExpect::FirstElementOrEnd);
    case '{': ++s.i; return after(s, SyntaxExpect::FirstKeyOrEnd);
    default:
      if (s.byte() == '-' || is_digit(s.byte())) return number_token(s);
      return s.peeked(kExpectedValue);
  }
}

// A key at s.i (its opening quote), then the colon and the value.
std::optional<SyntaxFault> member(Scan& s) {
  if (auto f = string_token(s)) return f;
  return after(s, SyntaxExpect::Colon);
}

std::optional<SyntaxFault> after(Scan& s, SyntaxExpect expect) {
  switch (expect) {
    case SyntaxExpect::Value: return value(s);
    case SyntaxExpect::FirstElementOrEnd:
      s.skip_whitespace();
      if (s.eof()) return s.peeked(kEofList);
      if (s.byte() == ']') return std::nullopt;
      return value(s);
    case SyntaxExpect::ElementCommaOrEnd:
      s.skip_whitespace();
      if (s.eof()) return s.peeked(kEofList);
      if (s.byte() == ']') return std::nullopt;
      if (s.byte() != ',') return s.peeked(kExpectedListCommaOrEnd);
      ++s.i;
      s.skip_whitespace();
      if (s.eof()) return s.peeked(kEofValue);
      if (s.byte() == ']') return s.peeked(kTrailingComma);
      return value(s);
    case SyntaxExpect::FirstKeyOrEnd:
      s.skip_whitespace();
      if (s.eof()) return s.peeked(kEofObject);
      if (s.byte() == '}') return std::nullopt;
      if (s.byte() != '"') return s.peeked(kKeyMustBeString);
      return member(s);
    case SyntaxExpect::Colon:
      s.skip_whitespace();
      if (s.eof()) return s.peeked(kEofObject);
      if (s.byte() != ':') return s.peeked(kExpectedColon);
      ++s.i;
      return value(s);
    case SyntaxExpect::MemberCommaOrEnd:
      s.skip_whitespace();
      if (s.eof()) return s.peeked(kEofObject);
      if (s.byte() == '}') return std::nullopt;
      if (s.byte() != ',') return s.peeked(kExpectedObjectCommaOrEnd);
      ++s.i;
      s.skip_whitespace();
      if (s.eof()) return s.peeked(kEofValue);
      if (s.byte() == '}') return s.peeked(kTrailingComma);
      if (s.byte() != '"') return s.peeked(kKeyMustBeString);
      return member(s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SyntaxFault> diagnose_syntax(std::string_view input, std::size_t offset, SyntaxExpect expect) {
  Scan s{input, offset};
  return after(s, expect);
}

}  // namespace talvo::protocol
