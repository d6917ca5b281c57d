#include "json_tokens.h"

#include "json_syntax.h"

#include <talvo/protocol/json_records.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace talvo::protocol {

namespace {

// How far nlohmann's lexer has read. Its SAX callbacks carry no positions, so the input is fed
// through an iterator that counts: at each callback the lexer has read exactly the token, except
// after a number, where it has read one byte more (or hit the end of input) to see the number end.
struct ReadCount {
  std::size_t delivered = 0;
  bool reached_end = false;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* data, std::size_t index, ReadCount* count) : data_(data), index_(index), count_(count) {}

  reference operator*() const { return data_[index_]; }
  CountingIterator& operator++() {
    count_->delivered = ++index_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // The adapter compares with the end iterator before every read; equality means it hands the
  // lexer the end of input.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    bool same = a.index_ == b.index_;
    if (same) a.count_->reached_end = true;
    return same;
  }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return !(a == b); }

 private:
  const char* data_;
  std::size_t index_;
  ReadCount* count_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Builds the token list from nlohmann's SAX events.
class TokenSink {
 public:
  TokenSink(JsonTokens& out, const ReadCount& count) : out_(out), count_(count) {}

  bool null() { return scalar(TokenKind::Null, false); }
  bool boolean(bool value) {
    Token& t = begin(TokenKind::Boolean, false);
    t.boolean = value;
    return after_value();
  }
  bool number_integer(std::int64_t value) {
    // nlohmann gives "-0" as the integer 0; serde_json reads it as the float -0.0.
    Token& t = begin(value == 0 ? TokenKind::Float : TokenKind::Negative, true);
    t.negative_value = value;
    t.float_value = value == 0 ? -0.0 : 0.0;
    return number_done();
  }
  bool number_unsigned(std::uint64_t value) {
    Token& t = begin(TokenKind::Unsigned, true);
    t.unsigned_value = value;
    return number_done();
  }
  bool number_float(double value, const std::string&) {
    Token& t = begin(TokenKind::Float, true);
    t.float_value = value;
    return number_done();
  }
  bool string(std::string& value) {
    Token& t = begin(TokenKind::String, false);
    set_text(t, value);
    return after_value();
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced by the JSON parser
  bool start_object(std::size_t) { return open(TokenKind::BeginObject, SyntaxExpect::FirstKeyOrEnd); }
  bool key(std::string& value) {
    Token& t = begin(TokenKind::Key, false);
    set_text(t, value);
    expect_ = SyntaxExpect::Colon;
    return true;
  }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray, SyntaxExpect::FirstElementOrEnd); }
  bool end_array() { return close(TokenKind::EndArray); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) {
    auto fault = diagnose_syntax(out_.input_, last_end_, expect_);
    if (!fault) {
#ifdef TALVO_FUZZ_ORACLES
      // The two grammars disagree: a finding for the fuzzer.
      std::abort();
#endif
      fault = SyntaxFault{kExpectedValue, std::min(position, out_.input_.size())};
    }
    fail(fault->message, fault->offset);
    return false;
  }

  // After the parser returned: the trailing-characters check, then the final token.
  void finish() {
    if (failed_) return;
    std::size_t rest = out_.skip_whitespace(last_end_);
    if (rest < out_.input_.size()) {
      fail(kTrailingCharacters, rest + 1);
      return;
    }
    Token end;
    end.kind = TokenKind::End;
    end.start = end.end = out_.input_.size();
    out_.tokens_.push_back(end);
  }

  void fail(std::string_view message, std::size_t offset) {
    failed_ = true;
    Token broken;
    broken.kind = TokenKind::Broken;
    broken.message = message;
    broken.fault_offset = offset;
    broken.start = broken.end = offset;
    std::size_t index = out_.tokens_.size();
    out_.tokens_.push_back(broken);
    for (std::size_t open : open_) out_.tokens_[open].match = index;
    open_.clear();
  }

  bool failed() const { return failed_; }

 private:
  // Where the token after the previous one starts: past white space and one separator. The
  // document is well-formed up to here, so nothing else can stand between them.
  std::size_t next_start() const {
    std::size_t start = out_.skip_whitespace(last_end_);
    if (start < out_.input_.size() && (out_.input_[start] == ',' || out_.input_[start] == ':')) {
      start = out_.skip_whitespace(start + 1);
    }
    return start;
  }

  // A new token that starts after the separators following the previous one.
  Token& begin(TokenKind kind, bool number) {
    Token t;
    t.kind = kind;
    t.start = next_start();
    t.end = number && !count_.reached_end ? count_.delivered - 1 : count_.delivered;
    last_end_ = t.end;
    out_.tokens_.push_back(t);
    return out_.tokens_.back();
  }

  bool scalar(TokenKind kind, bool number) {
    begin(kind, number);
    return after_value();
  }

  // serde_json refuses a digit after a leading zero ("01"); nlohmann reads "0" and stops there.
  bool number_done() {
    std::size_t end = last_end_;
    if (end < out_.input_.size() && is_digit(out_.input_[end])) {
      out_.tokens_.pop_back();
      fail(kInvalidNumber, end + 1);
      return false;
    }
    return after_value();
  }

  bool after_value() {
    if (open_.empty()) return true;
    expect_ = out_.tokens_[open_.back()].kind == TokenKind::BeginObject ? SyntaxExpect::MemberCommaOrEnd
                                                                        : SyntaxExpect::ElementCommaOrEnd;
    return true;
  }

  bool open(TokenKind kind, SyntaxExpect next) {
    if (open_.size() == kMaxJsonNesting) {
      fail(kRecursionLimitExceeded, next_start() + 1);
      return false;
    }
    begin(kind, false);
    open_.push_back(out_.tokens_.size() - 1);
    expect_ = next;
    return true;
  }

  bool close(TokenKind kind) {
    begin(kind, false);
    out_.tokens_[open_.back()].match = out_.tokens_.size() - 1;
    open_.pop_back();
    return after_value();
  }

  void set_text(Token& t, const std::string& value) {
    t.text_begin = out_.text_pool_.size();
    t.text_size = value.size();
    out_.text_pool_.append(value);
  }

  JsonTokens& out_;
  const ReadCount& count_;
  std::vector<std::size_t> open_;
  std::size_t last_end_ = 0;
  SyntaxExpect expect_ = SyntaxExpect::Value;
  bool failed_ = false;
};

JsonTokens::JsonTokens(std::string_view input) : input_(input) {
  ReadCount count;
  TokenSink sink(*this, count);
  // nlohmann skips a byte-order mark; serde_json does not.
  if (input.substr(0, 3) == "\xEF\xBB\xBF") {
    sink.fail(kExpectedValue, 1);
    return;
  }
  CountingIterator first(input.data(), 0, &count);
  CountingIterator last(input.data(), input.size(), &count);
  nlohmann::json::sax_parse(first, last, &sink, nlohmann::json::input_format_t::json, /*strict=*/false);
  sink.finish();
}

std::size_t JsonTokens::value_end(std::size_t index) const {
  const Token& t = tokens_[index];
  if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) return t.match + 1;
  return index + 1;
}

std::size_t JsonTokens::skip_whitespace(std::size_t offset) const {
  while (offset < input_.size()) {
    char c = input_[offset];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++offset;
  }
  return offset;
}

LineColumn line_column(std::string_view input, std::size_t offset) {
  LineColumn at{1, 0};
  offset = std::min(offset, input.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (input[i] == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

}  // namespace talvo::protocol
