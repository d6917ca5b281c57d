/*
 * Turns the byte range of a ConfigFileError into a line, a column and a caret report. Each of
 * line, column and report starts from line_at, which finds the line holding the start of the
 * range; columns count UTF-8 characters while carets count bytes.
 */
#include "config/config_file.h"

#include <fmt/format.h>

#include <algorithm>

namespace talvo::clientd {

namespace {

// True for a UTF-8 continuation byte (10xxxxxx), which column skips so that a multi-byte character
// counts once.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct LineAt {
  std::size_t number;  // 1-based
  std::size_t start;
  std::size_t end;  // before the line feed
};

LineAt line_at(std::string_view text, std::size_t offset) {
  // Clamping puts an offset past the end on the last line instead of reading beyond the text.
  offset = std::min(offset, text.size());
  std::size_t number =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  std::size_t start = 0;
  if (offset > 0) {
    // Searching from offset - 1 finds the line feed that ends the previous line; at offset 0 there
    // is none, so start stays 0.
    std::size_t previous = text.rfind('\n', offset - 1);
    if (previous != std::string_view::npos) start = previous + 1;
  }
  std::size_t end = text.find('\n', offset);
  if (end == std::string_view::npos) end = text.size();
  return {number, start, end};
}

}  // namespace

std::size_t ConfigFileError::line() const { return line_at(text_, begin_).number; }

std::size_t ConfigFileError::column() const {
  LineAt at = line_at(text_, begin_);
  std::size_t offset = std::min(begin_, text_.size());
  std::size_t chars = 0;
  for (std::size_t i = at.start; i < offset; ++i)
    if (!is_continuation(text_[i])) ++chars;
  // For example, in "ké = 1" with begin at "=", the characters "k", "é" (two bytes) and " " count
  // three, so the column is 4.
  return chars + 1;
}

std::string ConfigFileError::report() const {
  LineAt at = line_at(text_, begin_);
  std::string_view line = std::string_view(text_).substr(at.start, at.end - at.start);
  // A CRLF line would otherwise print its carriage return.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t column = this->column();
  std::size_t offset = std::min(begin_, text_.size());
  // Carets stop at the end of the line, and an empty or reversed range still gets one caret.
  std::size_t stop = std::min(std::max(end_, offset), at.start + line.size());
  std::size_t carets = stop > offset ? stop - offset : 1;
  std::string gutter(fmt::formatted_size("{}", at.number) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", at.number, column, gutter,
                     at.number, line, gutter, std::string(column, ' '), std::string(carets, '^'), message_);
}

}  // namespace talvo::clientd
