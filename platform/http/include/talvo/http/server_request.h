// A request as the server's handlers see it, whichever protocol carried it.
#pragma once

#include <talvo/expected.h>
#include <talvo/http/fields.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::http {

enum class Protocol { http1_0, http1_1, http2 };

// Why a request body could not be read.
enum class BodyErrorKind {
  too_large,   // announced or found to be over the caller's limit (an answer of 413 fits)
  unreadable,  // anything else: broken framing, the client went away, reset or stalled (400)
};

struct BodyError {
  BodyErrorKind kind;
  std::string message;  // the server's own description, fit to be shown to the client
};

// One request. The server owns it; a handler may use it until its coroutine completes, and only
// from that coroutine (it runs on the connection's strand).
class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  virtual ~Request() = default;

  // The method as sent ("GET", "POST", ...); case-sensitive.
  std::string_view method() const { return method_; }
  // The request target as sent on HTTP/1.1 (origin, absolute, authority or asterisk form), or
  // the `:path` pseudo-header on HTTP/2.
  std::string_view target() const { return target_; }
  // The path of the target without its query: "/v1/models" for "/v1/models?x=1" and for
  // "http://localhost:9090/v1/models"; "/" for an absolute form without a path; "*" for the
  // asterisk form; empty for the authority form.
  std::string_view path() const { return path_; }
  Protocol protocol() const { return protocol_; }
  // The header fields in the order received (on HTTP/2 without the pseudo-headers, names in
  // lower case as the protocol requires). Repeated fields stay separate.
  const Fields& fields() const { return fields_; }
  // On HTTP/2 the `:authority` pseudo-header, when the request carries one; on HTTP/1.1 the
  // authority of an absolute-form or authority-form target. Whole, with user information and
  // port where given. Absent otherwise (an origin-form HTTP/1.1 target carries none).
  const std::optional<std::string>& authority() const { return authority_; }

  // Reads the whole request body, holding no more than `limit` bytes (plus one read) at any
  // time: a body announced (content-length) over `limit` is refused before any byte of it is
  // read, and one without an announced length is refused as soon as its bytes pass `limit`. A
  // request without a body gives "". Fails with
  //  - too_large: the body is over `limit`;
  //  - unreadable: broken chunked framing, a body that ends early or whose client went away or
  //    reset the stream, a body not complete within the server's body time-out, or a second call.
  // After a failure the server closes the connection (HTTP/1.1) or resets the stream (HTTP/2)
  // once the answer is sent. Not while Responder::wait_client_gone() is pending.
  virtual boost::asio::awaitable<talvo::expected<std::string, BodyError>> read_body(std::size_t limit) = 0;

 protected:
  Request() = default;

  // Sets the target and the path (and, for an absolute-form or authority-form target, the
  // authority) from it.
  void set_target(std::string target, bool take_authority_from_target);

  std::string method_;
  std::string target_;
  std::string_view path_;
  Protocol protocol_ = Protocol::http1_1;
  Fields fields_;
  std::optional<std::string> authority_;
};

}  // namespace talvo::http
