// The HTTPS client's error: what failed, told apart where callers must decide on it (above all
// whether the request can have reached the server), with a display text and a chain of causes.
//
// Display texts, outermost first:
//   "error building request for url ({})"   the request was refused before anything was sent
//   "error sending request for url ({})"    no answer head arrived (connection, TLS, time-out)
//   "HTTP status client error (404 Not Found) for url ({})", and "server error" for 500 to 599
//   "error decoding response body for url ({})"  a body read whole could not be read
//   "error reading response body for url ({})"   a piece of a streamed body could not be read
// The causes beneath are this client's or curl's own words. A URL is shown without any user name
// or password it carries.
#pragma once

#include <talvo/error.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::http {

enum class FailureKind {
  // The request was refused before anything was sent: a URL, method or header field that cannot
  // be sent.
  Build,
  // No connection could be established: name resolution, TCP, the proxy, the TLS handshake (a
  // certificate or pinned key refused included) or the connect time-out. Nothing of the request
  // was sent.
  Connect,
  // A connection stood and the request was being sent, but no answer head arrived: the server may
  // have received the request.
  Request,
  // The answer head arrived but its body could not be read.
  Body,
  // The answer's status was from 400 to 599 (made by status_error and error_for_status only).
  Status,
  // The coroutine that awaited the request was cancelled; the transfer was aborted.
  Cancelled,
};

class HttpError {
 public:
  HttpError(FailureKind kind, Error error, std::optional<int> status = std::nullopt)
      : kind_(kind), status_(status), error_(std::move(error)) {}

  FailureKind kind() const noexcept { return kind_; }
  // True when nothing of the request was sent because no connection could be established.
  bool is_connect() const noexcept { return kind_ == FailureKind::Connect; }
  // The answer's status, for a Status error.
  std::optional<int> status() const noexcept { return status_; }

  // The display text and its causes.
  const Error& error() const noexcept { return error_; }
  const std::string& message() const noexcept { return error_.message(); }
  // "message: cause: cause", as log fields carry it.
  std::string chain_text() const { return error_.chain_text(); }
  // This error as the cause of a new outer message.
  Error context(std::string outer) const { return error_.context(std::move(outer)); }

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  FailureKind kind_;
  std::optional<int> status_;
  Error error_;
};

template <class T>
using HttpResult = talvo::expected<T, HttpError>;

// The reason phrase of a status code ("Not Found" for 404), or empty for a code without one.
std::string_view reason_phrase(int status);

// A Status error for a status from 400 to 599: "HTTP status client error (404 Not Found) for url
// ({url})" for 400 to 499, "HTTP status server error (…)" for 500 to 599. Nothing for any other
// status.
std::optional<HttpError> status_error(int status, std::string_view url);

// `answer` unchanged, or its status error when its status is from 400 to 599 (the answer, and
// with it a streamed body, is then released). For ClientResponse and StreamedResponse (client.h).
template <class Answer>
HttpResult<Answer> error_for_status(Answer answer) {
  if (auto error = status_error(answer.status, answer.url)) return talvo::unexpected(std::move(*error));
  return answer;
}

// `url` as error texts show it: without a user name or password. Text that is no URL is shown
// as it is.
std::string url_for_display(std::string_view url);

}  // namespace talvo::http
