// Reading modules: the text format's translation to the binary format, and a first pass over a
// binary module that refuses what would make wabt allocate without bound. Built as C++17 like
// interp_bridge.cpp, the only other file that includes wabt.
#include "module_reader.h"

#include <exception>
#include <string>
#include <utility>

#include "wabt/binary-reader-nop.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/stream.h"
#include "wabt/utf8.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"

namespace talvo::wasm::bridge {

namespace {

constexpr std::size_t kMaxReportedErrors = 3;

std::string nesting_error(std::uint32_t limit) {
  return "blocks nested deeper than " + std::to_string(limit) + " levels";
}

// Bounds what the text parser, which recurses once per level, may be asked to nest: every
// parenthesis and every block opened without one ("block ... end"). Refuses annotations.
bool check_text_nesting(const std::uint8_t* data, std::size_t size, std::uint32_t limit, std::string& error) {
  using wabt::TokenType;
  wabt::Errors errors;
  auto lexer = wabt::WastLexer::CreateBufferLexer("", data, size, &errors);
  std::uint64_t depth = 0;
  bool after_open = false;
  for (;;) {
    const TokenType type = lexer->GetToken().token_type();
    bool opens = false;
    switch (type) {
      case TokenType::Eof: return true;
      case TokenType::Lpar: opens = true; break;
      case TokenType::LparAnn:
        // Annotations are off, so the parser refuses them anyway; some malformed ones make it
        // throw and leak instead.
        error = "annotations are not supported";
        return false;
      case TokenType::Block:
      case TokenType::Loop:
      case TokenType::If:
      case TokenType::Try: opens = !after_open; break;
      case TokenType::Rpar:
      case TokenType::End:
        if (depth > 0) --depth;
        break;
      default: break;
    }
    if (opens && ++depth > limit) {
      error = nesting_error(limit);
      return false;
    }
    after_open = type == TokenType::Lpar;
  }
}

// A first pass over a binary module that refuses what would make the real reader or the
// interpreter allocate without bound: deep block nesting, functions with huge local counts.
class LimitCheck : public wabt::BinaryReaderNop {
 public:
  LimitCheck(std::uint32_t max_nesting, std::uint64_t max_locals)
      : max_nesting_(max_nesting), max_locals_(max_locals) {}

  const std::string& error() const { return error_; }

  bool OnError(const wabt::Error& e) override {
    if (error_.empty()) {
      error_ = format_errors(wabt::Errors{e}, wabt::Location::Type::Binary);
    }
    return true;
  }
  wabt::Result BeginFunctionBody(wabt::Index index, wabt::Offset) override {
    function_ = index;
    depth_ = 0;
    locals_ = 0;
    return wabt::Result::Ok;
  }
  wabt::Result OnLocalDecl(wabt::Index, wabt::Index count, wabt::Type) override {
    locals_ += count;
    if (locals_ <= max_locals_) return wabt::Result::Ok;
    return refuse("function " + std::to_string(function_) + " declares more than " + std::to_string(max_locals_) +
                  " locals");
  }
  wabt::Result OnBlockExpr(wabt::Type) override { return open(); }
  wabt::Result OnLoopExpr(wabt::Type) override { return open(); }
  wabt::Result OnIfExpr(wabt::Type) override { return open(); }
  wabt::Result OnTryExpr(wabt::Type) override { return open(); }
  wabt::Result OnEndExpr() override { return close(); }
  wabt::Result OnDelegateExpr(wabt::Index) override { return close(); }

 private:
  wabt::Result open() {
    if (++depth_ <= max_nesting_) return wabt::Result::Ok;
    return refuse(nesting_error(max_nesting_));
  }
  wabt::Result close() {
    if (depth_ > 0) --depth_;
    return wabt::Result::Ok;
  }
  wabt::Result refuse(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return wabt::Result::Error;
  }

  std::uint32_t max_nesting_;
  std::uint64_t max_locals_;
  std::string error_;
  wabt::Index function_ = 0;
  std::uint64_t depth_ = 0;
  std::uint64_t locals_ = 0;
};

}  // namespace

std::string format_errors(const wabt::Errors& errors, wabt::Location::Type type) {
  std::string text;
  std::size_t shown = 0;
  for (const auto& e : errors) {
    if (e.error_level != wabt::ErrorLevel::Error) continue;
    if (shown == kMaxReportedErrors) {
      text += "; ...";
      break;
    }
    if (shown++ > 0) text += "; ";
    if (type == wabt::Location::Type::Text) {
      text += std::to_string(e.loc.line) + ":" + std::to_string(e.loc.first_column) + ": ";
    } else if (e.loc.offset != wabt::kInvalidOffset) {
      text += "at byte " + std::to_string(e.loc.offset) + ": ";
    }
    text += e.message;
  }
  return text.empty() ? "invalid module" : text;
}

wabt::Features features() { return wabt::Features{}; }

bool text_to_binary(const std::uint8_t* data, std::size_t size, std::uint32_t max_block_nesting,
                    std::vector<std::uint8_t>& out, std::string& error) try {
  if (!wabt::IsValidUtf8(reinterpret_cast<const char*>(data), size)) {
    error = "the module is neither binary nor UTF-8 text";
    return false;
  }
  if (!check_text_nesting(data, size, max_block_nesting, error)) return false;
  wabt::Errors errors;
  auto lexer = wabt::WastLexer::CreateBufferLexer("", data, size, &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::WastParseOptions parse_options(features());
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options)) ||
      wabt::Failed(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features())))) {
    error = format_errors(errors, wabt::Location::Type::Text);
    return false;
  }
  wabt::MemoryStream stream;
  const wabt::WriteBinaryOptions write_options(features(), true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options))) {
    error = "the module cannot be written in the binary format";
    return false;
  }
  out = std::move(stream.output_buffer().data);
  return true;
} catch (const std::exception& e) {
  error = std::string("reading the module text: ") + e.what();
  return false;
}

bool check_binary_limits(const std::uint8_t* data, std::size_t size, std::uint32_t max_nesting,
                         std::uint64_t max_locals, std::string& error) {
  LimitCheck check(max_nesting, max_locals);
  if (wabt::Failed(wabt::ReadBinary(data, size, &check, read_options())) || !check.error().empty()) {
    error = check.error().empty() ? "invalid module" : check.error();
    return false;
  }
  return true;
}

wabt::ReadBinaryOptions read_options() { return wabt::ReadBinaryOptions(features(), nullptr, false, true, true); }

}  // namespace talvo::wasm::bridge
