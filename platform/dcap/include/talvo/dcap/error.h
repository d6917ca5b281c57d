// The verifier's error: one message in the verifier's own words, with the context that led to it
// prepended ("the TCB info: the signature does not verify").
#pragma once

#include <talvo/expected.h>

#include <string>
#include <utility>

namespace talvo::dcap {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  // This error under an outer context: "{outer}: {message}".
  Error context(const std::string& outer) const { return Error(outer + ": " + message_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = talvo::expected<T, Error>;

inline talvo::unexpected<Error> fail(std::string message) {
  return talvo::unexpected(Error(std::move(message)));
}

}  // namespace talvo::dcap
