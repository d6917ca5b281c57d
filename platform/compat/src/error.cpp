#include <talvo/error.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace talvo {

std::string Error::chain_text() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    out.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    out += '\n';
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

std::string Error::multi_line() const {
  std::string out;
  append_indented(out, chain_.front(), 0);
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += '\n';
    if (numbered) {
      out += fmt::format("{:>5}: ", i - 1);
      append_indented(out, chain_[i], 7);
    } else {
      out += "    ";
      append_indented(out, chain_[i], 4);
    }
  }
  return out;
}

void panic(std::string_view message) noexcept {
  std::fprintf(stderr, "talvo-clientd: internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace talvo
