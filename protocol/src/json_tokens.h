// The token list of one JSON document, built with nlohmann's SAX parser.
//
// The records reader works on this list rather than on SAX callbacks so that record logic can be
// written as ordinary nested reads. The list ends either in an End token (the document was
// well-formed) or in a Broken token carrying the first syntax error; everything before it is the
// well-formed prefix, so a record fault earlier in the document is still found first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::protocol {

enum class TokenKind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,
  Negative,
  Float,
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Broken,  // a syntax error: `message` at `fault_offset`
  End,     // the top-level value is complete and only white space follows
};

struct Token {
  TokenKind kind = TokenKind::End;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::size_t text_begin = 0;  // String, Key: the unescaped text in JsonTokens::text_pool
  std::size_t text_size = 0;
  std::size_t start = 0;  // byte offsets of the token in the input: [start, end)
  std::size_t end = 0;
  std::size_t match = 0;         // BeginObject/BeginArray: the index of the closing (or Broken) token
  std::string_view message;      // Broken: a static serde_json message
  std::size_t fault_offset = 0;  // Broken
};

class JsonTokens {
 public:
  // Tokenises `input`; never fails (a syntax error becomes the Broken token).
  explicit JsonTokens(std::string_view input);

  const Token& operator[](std::size_t index) const { return tokens_[index]; }
  std::size_t size() const { return tokens_.size(); }
  std::string_view text(const Token& token) const {
    return std::string_view(text_pool_).substr(token.text_begin, token.text_size);
  }
  std::string_view input() const { return input_; }

  // The index one past the value that starts at `index` (a scalar, or a container with its
  // closing token; a truncated container ends after its Broken token).
  std::size_t value_end(std::size_t index) const;
  // The offset after the white space that starts at `offset`.
  std::size_t skip_whitespace(std::size_t offset) const;

 private:
  friend class TokenSink;
  std::string_view input_;
  std::vector<Token> tokens_;
  std::string text_pool_;
};

// serde_json's placing of a byte offset: 1-based line, column = bytes of that line before
// `offset` (so the byte at offset - 1 is the column's byte).
struct LineColumn {
  std::size_t line;
  std::size_t column;
};
LineColumn line_column(std::string_view input, std::size_t offset);

}  // namespace talvo::protocol
