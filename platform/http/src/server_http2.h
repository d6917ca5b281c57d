// HTTP/2 with prior knowledge on one connection, through nghttp2's server session: a reader
// that feeds the session frame by frame, a writer that sends what the session produces, and one
// handler coroutine per stream, all on the connection's strand.
#pragma once

#include "server_state.h"
#include "server_timers.h"

#include <boost/asio/ip/tcp.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvo::http::detail {

class Http2Connection;

// Where the connection preface and each frame end in the bytes a client sends, so that the
// session can be fed one frame at a time.
class FrameCursor {
 public:
  // How many of the `size` bytes at `data` belong to the current unit (the preface, or one
  // frame); moves past them.
  std::size_t take(const std::uint8_t* data, std::size_t size);
  // Whether a unit has begun and not ended.
  bool inside_unit() const { return (preface_left_ > 0 && preface_left_ < kPrefaceSize) || header_have_ > 0; }

 private:
  static constexpr std::size_t kPrefaceSize = 24;
  static constexpr std::size_t kFrameHeaderSize = 9;
  std::size_t preface_left_ = kPrefaceSize;
  std::array<std::uint8_t, kFrameHeaderSize> header_{};
  std::size_t header_have_ = 0;
  std::size_t payload_left_ = 0;
};

// One stream: its request as it arrives, and its answer.
class Http2Stream final : public Request, public Responder {
 public:
  Http2Stream(Http2Connection& connection, std::int32_t id);

  boost::asio::awaitable<talvo::expected<std::string, BodyError>> read_body(std::size_t limit) override;

  boost::asio::awaitable<Result<void>> send(Response response) override;
  boost::asio::awaitable<Result<void>> start(unsigned status, Fields fields) override;
  boost::asio::awaitable<Result<void>> write(std::string_view piece) override;
  boost::asio::awaitable<Result<void>> finish() override;
  void abort() override;
  bool client_gone() const override;
  boost::asio::awaitable<void> wait_client_gone() override;

  // ---- for the connection
  std::int32_t id() const { return id_; }
  // A header field of the request; once the fields pass a limit the rest are not kept.
  void add_header(std::string_view name, std::string_view value);
  bool header_overflow() const { return header_overflow_; }
  bool headers_done() const { return headers_done_; }
  void end_headers();
  void add_body(const std::uint8_t* data, std::size_t size);
  void end_body();
  bool body_ended() const { return body_ended_; }
  bool discarding() const { return discard_; }
  void on_closed(std::uint32_t error_code);
  bool closed() const { return closed_; }
  void end_sent() { end_sent_ = true; }
  bool handler_done() const { return handler_done_; }
  // Answers 431 without a handler: the request's header block was over the limits.
  void refuse_header_block();
  // After the handler: the answer it left unsent or unfinished, and the body it left unread.
  boost::asio::awaitable<void> complete(bool handler_failed);
  // The session's data source: copies answer bytes into `buf`.
  ssize_t read_answer(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 private:
  Result<void> submit(unsigned status, Fields fields, bool with_source);
  void consume(std::size_t size);
  void discard_body();
  void reset(std::uint32_t error_code);

  Http2Connection& c_;
  std::int32_t id_;
  // The request.
  std::string path_text_;
  std::size_t header_bytes_ = 0;
  std::size_t header_count_ = 0;
  bool header_overflow_ = false;
  bool headers_done_ = false;
  std::optional<std::uint64_t> content_length_;
  std::string inbox_;  // body bytes received and not yet taken (at most the stream's window)
  bool body_ended_ = false;
  bool body_taken_ = false;
  bool discard_ = false;
  bool head_ = false;
  // The answer.
  std::string whole_;  // a whole answer's body, sent from whole_offset_
  std::size_t whole_offset_ = 0;
  bool streaming_ = false;
  bool body_allowed_ = true;
  std::deque<std::string> queue_;  // pieces of a streamed answer not yet taken by the session
  std::size_t queue_front_offset_ = 0;
  std::size_t queued_ = 0;
  bool finished_ = false;
  bool aborted_ = false;
  bool end_sent_ = false;
  bool handler_done_ = false;
  bool closed_ = false;
  std::uint32_t close_code_ = 0;
  Wakeup progress_;  // body bytes came, queued bytes were taken, or the stream closed
  Wakeup gone_;      // the stream closed
};

class Http2Connection final : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<Server::State> state, boost::asio::ip::tcp::socket socket);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves the connection to its end; `initial` holds the bytes read so far, preface first.
  boost::asio::awaitable<void> run(std::string initial);
  // GOAWAY: no new streams; the connection closes once the open ones have ended.
  void begin_shutdown();

  // ---- for the streams
  nghttp2_session* session() { return session_.get(); }
  bool dead() const { return dead_; }
  const ServerOptions& options() const { return state_->options; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  void wake_writer() { writer_wakeup_.notify(); }
  // Sends what the session has to send now, as far as the socket takes it without waiting; the
  // writer coroutine sends the rest. Inside a session call, or while the writer writes, it only
  // wakes the writer.
  void flush();

 private:
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  bool open_session();
  bool feed(const std::uint8_t* data, std::size_t size);
  void pump(bool all);
  void start_handlers();
  boost::asio::awaitable<void> writer();
  void update_deadline();
  void on_deadline();
  void maybe_finish();
  void mark_dead();
  Http2Stream* find(std::int32_t id);

  static boost::asio::awaitable<void> run_handler(std::shared_ptr<Http2Connection> self,
                                                  std::shared_ptr<Http2Stream> stream);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);

  std::shared_ptr<Server::State> state_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  FrameCursor cursor_;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::vector<std::shared_ptr<Http2Stream>> ready_;  // requests whose header block completed in a feed
  std::size_t open_streams_ = 0;                     // streams taken (not refused) and not closed
  std::size_t incomplete_header_blocks_ = 0;
  std::size_t running_handlers_ = 0;
  bool refused_ = false;  // a stream was refused in this frame: flush its RST_STREAM before the next
  std::optional<std::int32_t> goaway_last_stream_;
  std::optional<Clock::time_point> receiving_since_;  // a frame or header block begun, not ended
  Clock::time_point idle_since_;
  bool header_phase_ = false;
  std::string out_;      // bytes from the session waiting for the writer
  std::string writing_;  // bytes being written
  bool writing_now_ = false;
  bool in_session_ = false;  // inside mem_recv or mem_send, whose callbacks must not re-enter
  bool finished_ = false;    // the session has nothing more to read or write
  bool dead_ = false;        // no more input or output on the socket
  bool writer_done_ = false;
  std::vector<std::uint8_t> read_buffer_;
  Watchdog watchdog_;        // idle and header deadlines
  Watchdog write_watchdog_;  // the write deadline
  Wakeup writer_wakeup_;     // output to send, or the end
  Wakeup reader_wakeup_;     // the writer drained out_, or the end
  Wakeup run_wakeup_;        // a handler or the writer ended
};

}  // namespace talvo::http::detail
