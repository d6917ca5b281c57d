// Error: an error with a chain of causes, shared by every library of the project.
//
// Configuration, key-file, state and set-up failures are messages wrapped with context on their
// way up ("reading {path}" around the operating system's message). The chain is kept outermost
// first; it is written as "outer: cause: cause" in log fields and messages, and in the
// multi-line "Caused by:" form at the process exit.
//
// TALVO_TRY and its forms below pass a failure on; panic() stops the process for a state the code
// rules out, which is a bug and never the answer to bad input.
#pragma once

#include <talvo/expected.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // This error as the cause of a new outer message.
  Error context(std::string outer) const& {
    Error wrapped(std::move(outer));
    wrapped.chain_.insert(wrapped.chain_.end(), chain_.begin(), chain_.end());
    return wrapped;
  }

  const std::string& message() const noexcept { return chain_.front(); }
  // The causes, outermost first, without the message itself.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // "message: cause: cause".
  std::string chain_text() const;

  // The message, then a blank line, "Caused by:" and the causes, one per line: indented by four
  // blanks when there is one, numbered from 0 in a field of five when there are several. Further
  // lines of a multi-line cause are indented to where its text began.
  std::string multi_line() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = talvo::expected<T, Error>;

// A failed Result with `message`.
inline talvo::unexpected<Error> fail(std::string message) { return talvo::unexpected(Error(std::move(message))); }

// Wraps the error of a failed Result in `outer`; a success passes unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (result) return result;
  return talvo::unexpected(result.error().context(std::move(outer)));
}

// Writes "talvo-clientd: internal error: {message}" and a line end to standard error and aborts.
// Only for states the code rules out (a broken invariant, a built-in table that does not build,
// a library failing where it cannot): bad outside input is an error value, never a panic.
[[noreturn]] void panic(std::string_view message) noexcept;

}  // namespace talvo

// TALVO_TRY(expr) evaluates `expr`, a talvo::expected. On failure it returns the error from the
// enclosing function, whose result must be constructible from talvo::unexpected of that error;
// otherwise it is an expression with the result's value, moved out (void for expected<void, E>).
// An lvalue `expr` is copied: pass std::move(x) to move from a named result.
//
//   auto config = TALVO_TRY(load_config(path));
//   TALVO_TRY(write_state(*config));
//
// TALVO_TRY_CONTEXT(expr, outer) returns the error wrapped in `outer`: the error, a talvo::Error
// or a message, becomes the cause of a talvo::Error with the message `outer`, which is evaluated
// only on failure. An `expr` with a comma outside parentheses goes in parentheses.
//
// TALVO_CO_TRY and TALVO_CO_TRY_CONTEXT are the same for coroutines: they co_return the error.
//
// All four are GNU statement expressions (g++ and clang), marked __extension__ so that
// -Wpedantic accepts them.
#define TALVO_TRY(...) TALVO_TRY_IMPL_(return, TALVO_TRY_ERROR_, __VA_ARGS__)
#define TALVO_TRY_CONTEXT(expr, outer) TALVO_TRY_IMPL_(return, TALVO_TRY_WRAPPED_(outer), expr)
#define TALVO_CO_TRY(...) TALVO_TRY_IMPL_(co_return, TALVO_TRY_ERROR_, __VA_ARGS__)
#define TALVO_CO_TRY_CONTEXT(expr, outer) TALVO_TRY_IMPL_(co_return, TALVO_TRY_WRAPPED_(outer), expr)

#define TALVO_TRY_ERROR_ ::talvo::unexpected(std::move(talvo_try_result_).error())
#define TALVO_TRY_WRAPPED_(outer) \
  ::talvo::unexpected(::talvo::Error(std::move(talvo_try_result_).error()).context(outer))
#define TALVO_TRY_IMPL_(return_keyword, failure, ...) \
  __extension__({                                     \
    auto talvo_try_result_ = (__VA_ARGS__);           \
    if (!talvo_try_result_) return_keyword failure;   \
    *std::move(talvo_try_result_);                    \
  })
