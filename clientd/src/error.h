// Error: the daemon's error with a chain of causes.
//
// Configuration, key-file, state and set-up failures are messages wrapped with context on their
// way up ("reading {path}" around the operating system's message). The chain is kept outermost
// first; it is written as "outer: cause: cause" in log fields and messages, and in the
// multi-line "Caused by:" form at the process exit.
#pragma once

#include <talvo/expected.h>

#include <string>
#include <vector>

namespace talvo::clientd {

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

}  // namespace talvo::clientd
