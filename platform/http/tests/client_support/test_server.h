// A small HTTP server on 127.0.0.1 for the client's tests: TLS with an identity made at test time
// (HTTP/2 or HTTP/1.1 by ALPN), or plain HTTP/1.1, on a thread and io_context of its own. Each
// request goes to a coroutine handler that answers through a Responder: whole, piece by piece
// with back-pressure, silently, or by breaking the exchange off.
#pragma once

#include "test_identity.h"

#include <talvo/http/client.h>
#include <talvo/http/fields.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::http::testing {

struct ServerRequest {
  std::string method;
  std::string target;     // path and query
  std::string authority;  // the host field, or HTTP/2's :authority
  Fields headers;         // as received, HTTP/2 pseudo-headers left out
  std::string body;
  HttpVersion version = HttpVersion::Http1_1;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // Sends the answer's head. Over HTTP/1.1 a body without a content-length field goes chunked.
  virtual boost::asio::awaitable<void> head(int status, Fields fields) = 0;
  // Sends a piece of the body, waiting while the client does not take it (HTTP/2 flow control,
  // TCP). False when the client is gone.
  virtual boost::asio::awaitable<bool> write(std::string data) = 0;
  // Ends the body.
  virtual boost::asio::awaitable<void> finish() = 0;
  // Waits until the client goes away: resets the stream or closes the connection.
  virtual boost::asio::awaitable<void> until_gone() = 0;
  // Breaks the exchange off: RST_STREAM over HTTP/2, closing the connection over HTTP/1.1.
  virtual void abort() = 0;

  // A whole answer, with a content-length.
  boost::asio::awaitable<void> respond(int status, Fields fields, std::string body);
};

// Takes the request by value (the server moves a named request into it) and answers it.
using Handler = std::function<boost::asio::awaitable<void>(ServerRequest, Responder&)>;

enum class Alpn { H2AndHttp11, Http11Only };

class TestServer {
 public:
  // A TLS server presenting `identity`, offering the protocols of `alpn`.
  static std::unique_ptr<TestServer> start_tls(Handler handler, TlsIdentity identity, Alpn alpn = Alpn::H2AndHttp11);
  // A plain HTTP/1.1 server.
  static std::unique_ptr<TestServer> start_plain(Handler handler);

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}{path}", or "http://…" for a plain server.
  std::string url(std::string_view path) const;

  // Connections accepted so far, and those still open.
  std::size_t connections_accepted() const { return counters_->accepted.load(); }
  std::size_t connections_open() const { return counters_->open.load(); }
  // TLS handshakes that failed (the client refused the server, or spoke no TLS).
  std::size_t handshakes_failed() const { return counters_->handshakes_failed.load(); }

  struct Counters {
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> handshakes_failed{0};
  };

 private:
  struct State;
  explicit TestServer(std::unique_ptr<State> state);

  std::shared_ptr<Counters> counters_;
  std::unique_ptr<State> state_;
};

}  // namespace talvo::http::testing
