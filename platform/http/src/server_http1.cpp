/*
 * Serves HTTP/1.1 on one accepted socket, or hands the socket to Http2Connection when its first
 * bytes are the HTTP/2 preface. run_connection starts the connection's watchdog coroutine and
 * run(), which reads into buffer_ and serves one request at a time. Each request gets an
 * Http1Exchange on serve_request's frame that the handler uses both as Request and as Responder.
 * After the handler, complete() ends any answer it left open, and keeps_connection() with
 * drain_body() decides whether the next request is read. Time-outs arm the watchdog, whose
 * deadline cancels the socket's pending operations; all work runs on the socket's strand.
 */
#include "server_http1.h"

#include "server_fields.h"
#include "server_http2.h"
#include "server_timers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>

namespace talvo::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// One read asks for at most this much, less when buffer_ is nearly at its maximum size.
constexpr std::size_t kReadChunk = 16 * 1024;  // one read from the socket
constexpr std::size_t kBodyPiece = 64 * 1024;  // body bytes taken from the parser at a time
// Body bytes skipped after a handler left the body unread, to keep the connection for the next
// request; a longer body closes the connection instead.
constexpr std::size_t kDrainLimit = 64 * 1024;
// Bytes read ahead (a pipelined request) while a handler waits for the client to go away.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
// Before closing, the client's unread bytes are skipped for a while, so that the close does not
// reset the connection and destroy the answer before the client has read it.
constexpr std::size_t kLingerBytes = 1024 * 1024;
// The linger in close() lasts this long, or header_timeout when that is shorter.
constexpr auto kLingerTime = std::chrono::seconds(1);

// A connection is checked for this preface only before its first request.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http1Connection;

// One request and its answer on an HTTP/1.1 connection.
class Http1Exchange final : public Request, public Responder {
 public:
  // Copies method, target, version and fields out of the parsed header; head_ and
  // expects_continue_ come from the method and the expect field.
  Http1Exchange(Http1Connection& connection, const Parser::value_type& header);

  asio::awaitable<expected<std::string, BodyError>> read_body(std::size_t limit) override;

  asio::awaitable<Result<void>> send(Response response) override;
  asio::awaitable<Result<void>> start(unsigned status, Fields fields) override;
  asio::awaitable<Result<void>> write(std::string_view piece) override;
  asio::awaitable<Result<void>> finish() override;
  void abort() override;
  bool client_gone() const override;
  asio::awaitable<void> wait_client_gone() override;

  // After the handler: the answer it left unsent or unfinished.
  asio::awaitable<void> complete(bool handler_failed);
  // Whether the connection may serve another request after this one.
  bool keeps_connection() const;
  bool body_untouched() const { return !body_taken_; }

 private:
  std::string answer_head(unsigned status, const Fields& fields, std::optional<std::size_t> content_length,
                          bool chunked);
  expected<std::string, BodyError> body_failure(BodyErrorKind kind, std::string message);

  // The connection owns the socket, buffer and parser this exchange works through; the exchange
  // lives on serve_request's frame, within the connection's lifetime.
  Http1Connection& c_;
  bool head_ = false;
  // Cleared once "100 Continue" is sent, so answer_head no longer treats the body as one the
  // client may withhold.
  bool expects_continue_ = false;
  bool body_taken_ = false;
  bool body_failed_ = false;
  bool streaming_ = false;
  // Only for HTTP/1.1 with a status that carries a body.
  bool chunked_ = false;
  bool body_allowed_ = true;
  bool finished_ = false;
  bool aborted_ = false;
  // Set by answer_head, which then writes "connection: close"; also set by abort().
  bool close_after_ = false;
};

class Http1Connection final : public ConnectionBase, public std::enable_shared_from_this<Http1Connection> {
 public:
  // buffer_'s maximum is the header limit plus four reads, e.g. 8192 + 65536 = 73728 bytes, which
  // also bounds what read_more and pipelining may hold.
  Http1Connection(std::shared_ptr<Server::State> state, tcp::socket socket)
      : state_(std::move(state)),
        options_(state_->options),
        socket_(std::move(socket)),
        buffer_(options_.max_header_bytes + 4 * kReadChunk),
        watchdog_(socket_.get_executor(), [this] { on_deadline(); }) {
    boost::system::error_code ignored;
    // On a non-blocking socket, a write_some the kernel cannot take at once fails with would_block
    // instead of blocking the strand.
    socket_.non_blocking(true, ignored);  // for the writes tried at once (write_all)
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }
  void begin_shutdown() override;

  asio::awaitable<void> run();
  Watchdog& watchdog() { return watchdog_; }

 private:
  friend class Http1Exchange;

  // Cancelling ends the pending read or write with an error; callers tell a time-out apart by
  // asking the watchdog whether it expired.
  void on_deadline() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  // Reads more bytes into the buffer within `timeout`; false when the connection ended.
  asio::awaitable<bool> read_more(Clock::duration timeout);
  // Hands the connection to HTTP/2 when it opens with the preface; true when it did (and that
  // connection has ended), false for HTTP/1.1. Sets gone_ when the connection ended first.
  asio::awaitable<bool> hand_over_to_http2();
  // One request: false when the connection must close after it.
  asio::awaitable<bool> serve_request();
  // Parses what the buffer holds of the next header; `ec` is set when it is malformed.
  void parse_buffered_header(boost::system::error_code& ec);
  asio::awaitable<void> refuse(unsigned status);
  asio::awaitable<bool> drain_body();
  asio::awaitable<void> close();
  char* piece();
  // A piece serves one body read: between them a connection (a streamed answer held open, an
  // idle keep-alive) holds none, so open connections cost kBodyPiece less each.
  struct PieceLease {
    Http1Connection& connection;
    ~PieceLease() { connection.piece_.reset(); }
  };

  template <class Buffers>
  asio::awaitable<bool> write_all(const Buffers& buffers);

  std::shared_ptr<Server::State> state_;
  // Points into *state_; state_ is declared first, so it is set before this reference reads it,
  // and it keeps the options alive.
  const ServerOptions& options_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  Watchdog watchdog_;
  std::optional<Parser> parser_;
  // Allocated by piece() on demand and freed by a PieceLease when a body read ends.
  std::unique_ptr<char[]> piece_;
  std::shared_ptr<Http2Connection> http2_;
  bool idle_ = false;     // waiting for the first byte of a request
  bool closing_ = false;  // the shutdown has begun
  bool gone_ = false;     // the client went away or the socket failed
};

// ---- Http1Connection

void Http1Connection::begin_shutdown() {
  // An idle connection's pending read is cancelled, so run() ends; a busy one sees closing_ in
  // answer_head, which adds "connection: close", and in run(), which stops once the buffer is
  // empty.
  closing_ = true;
  if (http2_) {
    http2_->begin_shutdown();
  } else if (idle_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

char* Http1Connection::piece() {
  if (!piece_) piece_ = std::make_unique<char[]>(kBodyPiece);
  return piece_.get();
}

template <class Buffers>
asio::awaitable<bool> Http1Connection::write_all(const Buffers& buffers) {
  // The write time-out counts from the last progress, so a slow but steady reader is served.
  beast::buffers_suffix<Buffers> rest(buffers);
  // A write the socket takes at once completes here, without handing the coroutine to another
  // thread as an asynchronous completion would.
  boost::system::error_code ec;
  // This takes what fits at once; would_block or try_again only means the rest goes through the
  // asynchronous loop. Any real failure sets gone_.
  rest.consume(socket_.write_some(rest, ec));
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    gone_ = true;
    co_return false;
  }
  while (beast::buffer_bytes(rest) > 0) {
    // Re-armed before each write, so every partial write restarts write_timeout.
    watchdog_.expire_after(options_.write_timeout);
    auto [ec, n] = co_await socket_.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      watchdog_.disarm();
      gone_ = true;
      co_return false;
    }
    rest.consume(n);
  }
  watchdog_.disarm();
  co_return true;
}

asio::awaitable<bool> Http1Connection::read_more(Clock::duration timeout) {
  // A full buffer returns false without setting gone_: the input ends, but the socket has not
  // failed.
  if (buffer_.size() >= buffer_.max_size()) co_return false;
  watchdog_.expire_after(timeout);
  // With a maximum of 73728 bytes and 70000 held, only 3728 bytes are asked for.
  auto space = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(space), asio::as_tuple(asio::use_awaitable));
  watchdog_.disarm();
  if (ec) {
    gone_ = true;
    co_return false;
  }
  buffer_.commit(n);
  co_return true;
}

asio::awaitable<void> Http1Connection::run() {
  bool first = true;
  for (;;) {
    // Bytes still buffered are a pipelined request, parsed without waiting on the idle time-out.
    if (buffer_.size() == 0) {
      // A shutdown ends the connection only between requests with nothing buffered.
      if (closing_) break;
      idle_ = true;
      bool more = co_await read_more(options_.idle_timeout);
      idle_ = false;
      if (!more) break;
    }
    // Only the first request may be the HTTP/2 preface; later bytes are always parsed as HTTP/1.1.
    if (first) {
      first = false;
      bool handed_over = co_await hand_over_to_http2();
      if (handed_over) {
        // The socket now belongs to the HTTP/2 connection, so close() is skipped.
        watchdog_.stop();
        co_return;
      }
      if (gone_) break;
    }
    bool keep = co_await serve_request();
    if (!keep) break;
  }
  co_await close();
  watchdog_.stop();
}

asio::awaitable<bool> Http1Connection::hand_over_to_http2() {
  // The preface may arrive in pieces: read on while what came is a beginning of it.
  for (;;) {
    // Compares only as many bytes as are held. With "PRI * HT" held, 8 bytes match and another
    // read follows; "GET / HTTP/1.1" differs at the first byte and returns false at once.
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    auto n = std::min(data.size(), kHttp2Preface.size());
    if (data.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
    if (n == kHttp2Preface.size()) break;
    bool more = co_await read_more(options_.header_timeout);
    if (!more) co_return false;
  }
  // The buffered bytes, the preface and whatever followed it, go to the HTTP/2 connection with the
  // socket.
  std::string initial(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  watchdog_.disarm();
  http2_ = std::make_shared<Http2Connection>(state_, std::move(socket_));
  // A shutdown that began while the preface was arriving found http2_ empty, so it is passed on
  // here.
  if (closing_) http2_->begin_shutdown();
  co_await http2_->run(std::move(initial));
  co_return true;
}

asio::awaitable<bool> Http1Connection::serve_request() {
  parser_.emplace();
  // The parser's limit is 32-bit, so larger settings are clamped.
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);  // each handler sets its own limit in read_body
  // The header is usually in the buffer already: parse it here, and read on only when it is
  // not whole (an asynchronous read that finds it whole would complete on another thread).
  boost::system::error_code ec;
  bool timed_out = false;
  parse_buffered_header(ec);
  // need_more was cleared in parse_buffered_header, so an empty ec with the header unfinished
  // means the rest must be read.
  if (!ec && !parser_->is_header_done()) {
    watchdog_.expire_after(options_.header_timeout);
    auto [error, n] =
        co_await bhttp::async_read_header(socket_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    ec = error;
    // Read before disarm: an expired watchdog means the header time-out cancelled the read, which
    // is answered with 408.
    timed_out = watchdog_.expired();
    watchdog_.disarm();
  }
  if (ec) {
    if (timed_out) {
      co_await refuse(408);
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      // buffer_overflow comes from buffer_ reaching its maximum size while the header is still
      // incomplete.
      co_await refuse(431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await refuse(400);
    } else {
      gone_ = true;
    }
    co_return false;
  }
  const auto& header = parser_->get();
  // The field count is checked on the whole header, after parsing.
  if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > options_.max_header_count) {
    co_await refuse(431);
    co_return false;
  }
  Http1Exchange exchange(*this, header);
  bool handler_failed = false;
  // Only exceptions derived from std::exception are caught; complete() turns the failure into a
  // 500 or a cut-off stream.
  try {
    co_await state_->handler(exchange, exchange);
  } catch (const std::exception&) {
    handler_failed = true;
  }
  co_await exchange.complete(handler_failed);
  if (gone_ || !exchange.keeps_connection()) co_return false;
  if (parser_->is_done()) co_return true;
  // An unread body must be skipped before the next request can be parsed; a body over kDrainLimit
  // closes the connection instead.
  bool drained = co_await drain_body();
  co_return drained;
}

// need_more only means the header is incomplete, so it is cleared and serve_request reads on; used
// == 0 without an error stops a loop that would make no progress.
void Http1Connection::parse_buffered_header(boost::system::error_code& ec) {
  while (buffer_.size() > 0 && !parser_->is_header_done()) {
    auto used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return;
    }
    if (ec || used == 0) return;
  }
}

// Every refusal closes the connection, so a failed write needs no handling.
asio::awaitable<void> Http1Connection::refuse(unsigned status) {
  auto head =
      fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", status, reason_phrase(status));
  co_await write_all(asio::buffer(head));
}

asio::awaitable<bool> Http1Connection::drain_body() {
  // The budget counts all skipped bytes together, and the deadline holds for the whole body, not
  // for each read.
  std::size_t budget = kDrainLimit;
  PieceLease lease{*this};
  auto deadline = Clock::now() + options_.body_timeout;
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    // The parser writes into data and lowers size by what it wrote, so kBodyPiece minus the size
    // left is what this read gave; need_buffer only means the piece filled up.
    body.data = piece();
    body.size = kBodyPiece;
    watchdog_.expire_at(deadline);
    auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    watchdog_.disarm();
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    auto got = kBodyPiece - body.size;
    // After 40 KiB skipped, 24 KiB of budget remains, so a following 30 KiB piece ends the
    // connection.
    if (got > budget) co_return false;
    budget -= got;
  }
  co_return true;
}

asio::awaitable<void> Http1Connection::close() {
  boost::system::error_code ignored;
  if (!gone_) {
    // Half-close, then skip what the client still sends until it closes too, for a while.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Lingering stops at this deadline, after kLingerBytes, or on any read error, which includes
    // the client's close and the watchdog's cancellation.
    auto deadline = Clock::now() + std::min<Clock::duration>(kLingerTime, options_.header_timeout);
    std::size_t skipped = 0;
    while (skipped < kLingerBytes) {
      watchdog_.expire_at(deadline);
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(piece(), kBodyPiece), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      skipped += n;
    }
    watchdog_.disarm();
  }
  socket_.close(ignored);
}

// ---- Http1Exchange

Http1Exchange::Http1Exchange(Http1Connection& connection, const Parser::value_type& header) : c_(connection) {
  method_ = std::string(header.method_string());
  set_target(std::string(header.target()), true);
  protocol_ = header.version() >= 11 ? Protocol::http1_1 : Protocol::http1_0;
  fields_.reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
  for (const auto& field : header) fields_.push_back({std::string(field.name_string()), std::string(field.value())});
  head_ = header.method() == bhttp::verb::head;
  auto expect = header[bhttp::field::expect];
  expects_continue_ = beast::iequals(expect, "100-continue");
}

expected<std::string, BodyError> Http1Exchange::body_failure(BodyErrorKind kind, std::string message) {
  // The connection's bytes are then in an unknown state, so keeps_connection refuses to reuse it.
  body_failed_ = true;
  return talvo::unexpected(BodyError{kind, std::move(message)});
}

asio::awaitable<expected<std::string, BodyError>> Http1Exchange::read_body(std::size_t limit) {
  if (body_taken_) co_return body_failure(BodyErrorKind::unreadable, "the request body was read already");
  body_taken_ = true;
  auto& parser = *c_.parser_;
  if (parser.is_done()) co_return std::string{};
  auto announced = parser.content_length();
  // Fails before "100 Continue" is sent, so such a client is never asked for its body:
  // content-length 2000000 against a limit of 1000000 fails here.
  if (announced && *announced > limit)
    co_return body_failure(
        BodyErrorKind::too_large,
        fmt::format("the request body of {} bytes is over the limit of {} bytes", *announced, limit));
  // Only before an answer was begun; once the handler has answered, the client gets no "100
  // Continue".
  if (expects_continue_ && !answered_) {
    expects_continue_ = false;
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    bool sent = co_await c_.write_all(asio::buffer(kContinue));
    if (!sent)
      co_return body_failure(BodyErrorKind::unreadable, "the client went away before sending the request body");
  }
  std::string body;
  if (announced) body.reserve(static_cast<std::size_t>(*announced));
  Http1Connection::PieceLease lease{c_};
  // One deadline for the whole body; the watchdog is set to it again before each read.
  auto deadline = Clock::now() + c_.options_.body_timeout;
  while (!parser.is_done()) {
    auto& piece = parser.get().body();
    piece.data = c_.piece();
    piece.size = kBodyPiece;
    c_.watchdog_.expire_at(deadline);
    auto [ec, n] = co_await bhttp::async_read_some(c_.socket_, c_.buffer_, parser, asio::as_tuple(asio::use_awaitable));
    bool timed_out = c_.watchdog_.expired();
    c_.watchdog_.disarm();
    auto got = kBodyPiece - piece.size;
    // Checked before appending, so body never grows past limit.
    if (body.size() + got > limit)
      co_return body_failure(BodyErrorKind::too_large,
                             fmt::format("the request body is over the limit of {} bytes", limit));
    body.append(c_.piece(), got);
    // A read that ended in an error still appended what it got before the error becomes a failure.
    if (!ec || ec == bhttp::error::need_buffer) continue;
    // Read before the error checks, because the watchdog's cancellation arrives as an ordinary
    // read error.
    if (timed_out)
      co_return body_failure(BodyErrorKind::unreadable, fmt::format("the request body did not arrive within {} s",
                                                                    seconds_text(c_.options_.body_timeout)));
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
      co_return body_failure(BodyErrorKind::unreadable, "the request body's chunked encoding is malformed");
    if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream)
      co_return body_failure(BodyErrorKind::unreadable,
                             "the request body ended early: the client closed the connection");
    co_return body_failure(BodyErrorKind::unreadable,
                           fmt::format("the request body could not be read: {}", ec.message()));
  }
  co_return body;
}

std::string Http1Exchange::answer_head(unsigned status, const Fields& fields, std::optional<std::size_t> content_length,
                                       bool chunked) {
  auto& parser = *c_.parser_;
  // A body the handler left unread is skipped for the next request only when it is short.
  // So is one whose client still waits for "100 Continue": it may send the body or not.
  bool body_left = !parser.is_done() && (body_failed_ || expects_continue_ ||
                                         (parser.content_length() && *parser.content_length() > kDrainLimit));
  // A streamed body without chunks has no length, so its end is shown by closing the connection;
  // this is the HTTP/1.0 case.
  bool until_close = streaming_ && !chunked && body_allowed_ && !head_;
  close_after_ = c_.closing_ || !parser.keep_alive() || body_left || until_close;
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\n";
  for (const auto& field : fields) {
    head += field.name;
    head += ": ";
    head += field.value;
    head += "\r\n";
  }
  if (content_length) {
    head += "content-length: ";
    head += std::to_string(*content_length);
    head += "\r\n";
  }
  if (chunked) head += "transfer-encoding: chunked\r\n";
  if (close_after_)
    head += "connection: close\r\n";
  else if (protocol_ == Protocol::http1_0)
    head += "connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

asio::awaitable<Result<void>> Http1Exchange::send(Response response) {
  if (answered_) co_return fail("an answer was begun already");
  if (c_.gone_) co_return fail("the client went away");
  // prepare_answer also strips the handler's framing and connection fields, so the content-length
  // and connection lines below are the server's alone.
  if (auto checked = prepare_answer(response.status, response.fields); !checked) co_return checked;
  answered_ = true;
  finished_ = true;
  body_allowed_ = status_has_body(response.status);
  // A HEAD answer still announces the body's length, though only the head is written; 204 and 304
  // get no content-length.
  auto length = body_allowed_ ? std::optional<std::size_t>(response.body.size()) : std::nullopt;
  auto head = answer_head(response.status, response.fields, length, false);
  bool with_body = body_allowed_ && !head_ && !response.body.empty();
  // Head and body go out in one write; an empty second buffer writes nothing.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            asio::buffer(response.body.data(), with_body ? response.body.size() : 0)};
  bool sent = co_await c_.write_all(buffers);
  if (!sent) co_return fail("the client went away");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http1Exchange::start(unsigned status, Fields fields) {
  if (answered_) co_return fail("an answer was begun already");
  if (c_.gone_) co_return fail("the client went away");
  if (auto checked = prepare_answer(status, fields); !checked) co_return checked;
  answered_ = true;
  streaming_ = true;
  body_allowed_ = status_has_body(status);
  // HTTP/1.0 cannot take chunks, so its streamed body ends by closing the connection (see
  // answer_head).
  chunked_ = body_allowed_ && protocol_ != Protocol::http1_0;
  auto head = answer_head(status, fields, std::nullopt, chunked_);
  bool sent = co_await c_.write_all(asio::buffer(head));
  if (!sent) co_return fail("the client went away");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http1Exchange::write(std::string_view piece) {
  if (!streaming_) co_return fail("no streamed answer was begun");
  if (finished_ || aborted_) co_return fail("the streamed answer has ended");
  if (c_.gone_) co_return fail("the client went away");
  // For HEAD or a status without a body the piece is accepted and dropped; an empty piece is
  // skipped, because a zero-size chunk would end the body.
  if (piece.empty() || head_ || !body_allowed_) co_return Result<void>{};
  bool ok = false;
  if (chunked_) {
    std::array<char, 20> size{};
    // Hex digits go into the first 18 bytes, leaving two for CRLF; a 1000-byte piece gives
    // "3e8\r\n".
    auto end = std::to_chars(size.data(), size.data() + size.size() - 2, piece.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    std::array<asio::const_buffer, 3> buffers{asio::buffer(size.data(), static_cast<std::size_t>(end - size.data())),
                                              asio::buffer(piece), asio::buffer("\r\n", 2)};
    ok = co_await c_.write_all(buffers);
  } else {
    ok = co_await c_.write_all(asio::buffer(piece));
  }
  if (!ok) co_return fail("the client went away");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http1Exchange::finish() {
  if (!streaming_) co_return fail("no streamed answer was begun");
  if (finished_ || aborted_) co_return fail("the streamed answer has ended");
  // Set before the client check, so even a failed finish ends the stream for later calls.
  finished_ = true;
  if (c_.gone_) co_return fail("the client went away");
  // Without chunks there is no terminator: such a body ends with the close that answer_head
  // arranged.
  if (!chunked_ || head_) co_return Result<void>{};
  bool sent = co_await c_.write_all(asio::buffer("0\r\n\r\n", 5));
  if (!sent) co_return fail("the client went away");
  co_return Result<void>{};
}

// Writes nothing: the flags make keeps_connection false, so the connection closes after the
// handler and a chunked body is left without its terminator.
void Http1Exchange::abort() {
  aborted_ = true;
  close_after_ = true;
}

bool Http1Exchange::client_gone() const { return c_.gone_; }

asio::awaitable<void> Http1Exchange::wait_client_gone() {
  while (!c_.gone_) {
    // Read-ahead stops at kReadAheadLimit or at the buffer's maximum; after that the wait ends
    // only by cancellation.
    if (c_.buffer_.size() >= kReadAheadLimit || c_.buffer_.size() >= c_.buffer_.max_size()) {
      // Nothing more may be read ahead: wait until cancelled.
      asio::steady_timer forever(c_.socket_.get_executor(), Clock::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto [ec, n] =
        co_await c_.socket_.async_read_some(c_.buffer_.prepare(kReadChunk), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      c_.buffer_.commit(n);
      continue;
    }
    // A cancellation is not the client leaving, so gone_ stays unset.
    if (ec == asio::error::operation_aborted) co_return;
    c_.gone_ = true;
  }
}

asio::awaitable<void> Http1Exchange::complete(bool handler_failed) {
  // A handler that gave no answer and did not abort gets an empty 500.
  if (!answered_) {
    if (!aborted_) {
      Response failure{500, {}, {}};
      (void)co_await send(std::move(failure));
    }
  } else if (streaming_ && !finished_ && !aborted_) {
    // After a thrown exception the stream is cut off instead of finished, so a chunked body gets
    // no terminator and the connection closes.
    if (handler_failed)
      abort();
    else
      (void)co_await finish();
  }
}

bool Http1Exchange::keeps_connection() const {
  // Reuse needs a complete answer that neither failed nor asked to close; an unread body is
  // handled afterwards by serve_request.
  return !c_.gone_ && !close_after_ && !aborted_ && !body_failed_ && answered_;
}

asio::awaitable<void> run_connection(std::shared_ptr<Http1Connection> connection,
                                     std::shared_ptr<Server::State> state) {
  // The watchdog coroutine holds its own reference to the connection, which stays alive until that
  // coroutine ends; run() stops the watchdog when it finishes.
  asio::co_spawn(
      connection->executor(),
      [](std::shared_ptr<Http1Connection> owner) -> asio::awaitable<void> {
        co_await owner->watchdog().run();
      }(connection),
      asio::detached);
  try {
    co_await connection->run();
  } catch (const boost::system::system_error&) {
    // A failed socket operation that threw rather than returned: the connection is over.
  }
  // Reached after run() ends normally or by a thrown socket error; remove() may wake the accept
  // loop or signal all_closed.
  state->remove(connection);
}

}  // namespace

void start_connection(const std::shared_ptr<Server::State>& state, tcp::socket socket) {
  boost::system::error_code ignored;
  // Disables Nagle's algorithm so small heads and chunks go out without delay.
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Http1Connection>(state, std::move(socket));
  // Added before its coroutine starts, so remove() always finds it; a connection accepted while
  // stopping still runs, but is told to shut down at once.
  bool stopping = state->add(connection);
  asio::co_spawn(connection->executor(), run_connection(connection, state), asio::detached);
  if (stopping) asio::post(connection->executor(), [connection] { connection->begin_shutdown(); });
}

}  // namespace talvo::http::detail
