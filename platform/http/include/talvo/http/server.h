// The HTTP server: one listener serving HTTP/1.1 (Beast) and HTTP/2 with prior knowledge (h2c,
// nghttp2's server session), told apart by the HTTP/2 connection preface. Both feed one request
// and answer type (server_request.h, server_responder.h), so a handler is written once for both.
//
// Threads: the server runs on the io_context of the listener's executor, by as many threads as
// run it. Every connection is one coroutine on a strand of its own; the handlers of a connection
// run on that strand, many at once on HTTP/2 (one per stream).
#pragma once

#include <talvo/error.h>
#include <talvo/http/server_request.h>
#include <talvo/http/server_responder.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace talvo::http {

// Serves one request: reads what it needs of `request` and answers through `responder`. Called
// on the connection's strand; both references stay valid until the returned coroutine completes.
// Must be safe to call from several threads at once (connections run on several threads). An
// exception escaping it is caught by the server and counts as no answer (500) or, after a
// streamed answer was begun, as abort().
using Handler = std::function<boost::asio::awaitable<void>(Request& request, Responder& responder)>;

// Each limit with the refusal it brings.
struct ServerOptions {
  // Bytes of one request's header block. HTTP/1.1: 431 and the connection closed. HTTP/2: sent as
  // SETTINGS_MAX_HEADER_LIST_SIZE (name + value + 32 per field); a request over it gets 431 on its
  // stream. A header block spread over more CONTINUATION frames than nghttp2 allows ends the
  // connection (GOAWAY), as nghttp2 does.
  std::size_t max_header_bytes = 64 * 1024;
  // Header fields of one request: 431 as for the header block.
  std::size_t max_header_count = 100;
  // HTTP/2 streams served at once per connection; a further stream is refused with RST_STREAM
  // REFUSED_STREAM. SETTINGS_MAX_CONCURRENT_STREAMS announces one more, so that nghttp2's own
  // check (which ends the whole connection) never comes before this one.
  std::uint32_t max_concurrent_streams = 100;
  // Connections open at once. At the limit the server stops accepting (new connections wait in
  // the listen backlog) until one closes.
  std::size_t max_connections = 4096;
  // From the first byte of a request (HTTP/1.1) or of an incomplete frame on an HTTP/2 connection
  // without a running request, to its whole header block: 408 (HTTP/1.1) or GOAWAY (HTTP/2), and
  // the connection closed. Bounds a client that sends one byte a second.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // A connection without a request in progress is closed after this long.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Request::read_body() as a whole; past it the read fails as unreadable.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  // A write that the client takes nothing of for this long fails, and the client counts as gone.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // After an accept error (a full descriptor table, no memory) the accept loop waits this long
  // and goes on; it never stops on an accept error.
  std::chrono::steady_clock::duration accept_retry_delay = std::chrono::milliseconds(100);
};

// A TCP listener bound to `endpoint` and listening (port 0: the system chooses one; read it back
// with local_endpoint()). Fails with the system's message when the address cannot be bound.
Result<boost::asio::ip::tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint);

class Server {
 public:
  // A server on `listener` (bound and listening, see listen_on), serving with `handler`. It does
  // not accept before serve(). Fails when an option is zero or the listener is not open.
  static Result<std::shared_ptr<Server>> create(boost::asio::ip::tcp::acceptor listener, Handler handler,
                                                ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The bound address: with port 0 given, the port the system chose.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves connections until shutdown(), then waits until every connection has
  // ended; completes then, on the caller's executor. Accept errors never end it: the loop waits
  // accept_retry_delay and goes on. Call once.
  boost::asio::awaitable<void> serve();

  // The graceful shutdown: stop accepting; answers still to be written carry `connection: close`
  // (HTTP/1.1) and HTTP/2 connections get GOAWAY; requests in progress run to their end; idle
  // connections close at once. serve() completes when the last connection has closed. Safe from
  // any thread, before or during serve(), any number of times.
  void shutdown();

  // Connections open now (accepted and not yet closed).
  std::size_t open_connections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace talvo::http
