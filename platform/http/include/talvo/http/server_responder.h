// The answer writer that the server's handlers see, whichever protocol carries the answer.
#pragma once

#include <talvo/error.h>
#include <talvo/http/fields.h>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace talvo::http {

// A whole answer.
struct Response {
  unsigned status = 200;
  Fields fields;
  std::string body;
};

// Writes the one answer to one request. The server owns it; a handler may use it until its
// coroutine completes, and only from that coroutine.
//
// Fields: names must be tokens and values must hold no CR, LF or NUL and no white space at
// either end; the server refuses other fields instead of sending them. It writes
// `content-length` and the fields that belong to the connection itself, so the handler's
// `content-length`, `connection`, `keep-alive`, `transfer-encoding`, `upgrade`,
// `proxy-connection` and `te` fields are dropped. HTTP/2 sends names in lower case. An answer to
// HEAD carries the status and fields only (with the `content-length` of the body given), as do
// 204 and 304 answers.
//
// A handler that returns without answering gets an empty 500 answer sent for it; one that returns
// with a streamed answer still open has it finished as if by finish().
class Responder {
 public:
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  virtual ~Responder() = default;

  // Sends a whole answer and, on HTTP/1.1, awaits the socket taking it. Fails, sending nothing,
  // when an answer was begun already, when the status is outside 200..599, when a field is
  // refused (see above), or when the client has gone away.
  virtual boost::asio::awaitable<Result<void>> send(Response response) = 0;

  // Begins a streamed answer: the status and fields now, the body in pieces through write()
  // (chunked on HTTP/1.1; an HTTP/1.0 client gets the body until the connection closes). Fails as
  // send() does.
  virtual boost::asio::awaitable<Result<void>> start(unsigned status, Fields fields) = 0;

  // Sends one piece of the streamed answer. Awaits until the connection has room for it: on
  // HTTP/1.1 until the socket has taken it, on HTTP/2 until the stream's queue is under its
  // limit, which moves only as the client's flow-control window and the socket take the bytes.
  // So a producer faster than the client waits, and memory per stream stays bounded. An empty
  // piece sends nothing. Fails when no streamed answer was begun or it was finished, when the
  // client has gone away, or when the client took nothing within the server's write time-out
  // (the client then counts as gone).
  virtual boost::asio::awaitable<Result<void>> write(std::string_view piece) = 0;

  // Ends the streamed answer normally. Fails as write() does.
  virtual boost::asio::awaitable<Result<void>> finish() = 0;

  // Breaks off a streamed answer so that the client sees it incomplete: HTTP/1.1 closes the
  // connection without the last chunk, HTTP/2 resets the stream. Without a streamed answer
  // begun, the connection (HTTP/1.1) or stream (HTTP/2) is dropped without an answer.
  virtual void abort() = 0;

  // Whether the client is known to have gone away: its connection closed or failed, or (HTTP/2)
  // it reset the stream.
  virtual bool client_gone() const = 0;

  // Completes once the client goes away, and not before: race it (for example with first_of)
  // against the producer's own wait to stop producing for nobody. A cancelled wait completes at
  // once. On HTTP/1.1 it reads ahead on the connection (a pipelined next request is kept), so it
  // must not run while Request::read_body() is pending.
  virtual boost::asio::awaitable<void> wait_client_gone() = 0;

  // Whether send() or start() succeeded.
  bool answered() const { return answered_; }

 protected:
  Responder() = default;
  bool answered_ = false;
};

}  // namespace talvo::http
