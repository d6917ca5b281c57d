// The test server's HTTP/2 on nghttp2's server session: one reader and one writer coroutine per
// connection, one handler coroutine per stream. A handler's writes wait while its stream holds
// more than a small amount nghttp2 could not send yet (the client's flow-control window is shut),
// so a client that stops reading stops the handler.
#include "test_server_internal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>

namespace talvo::http::testing::detail {

namespace asio = boost::asio;
// Completion token that returns an awaited operation's error code in a tuple instead of throwing,
// so a timer wait ended by cancel() simply returns.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Most unsent bytes a stream may hold before its handler's write waits. A 100 KiB write into an
// empty stream leaves a 100 KiB backlog, so the handler sleeps until read_body drains it to 64 KiB
// or less.
constexpr std::size_t kStreamBacklog = 64 * 1024;
// Soft cap on how much nghttp2 output write_loop gathers for one socket write; it is checked
// before each append, so the last frame can take a batch past it.
constexpr std::size_t kWriteBatch = 64 * 1024;

// A timer that never fires by itself: cancelling it wakes whoever waits on it.
class Signal {
 public:
  // An expiry at the largest time point means the timer completes only through cancel(), never by
  // elapsing.
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  // A notify() made while nobody waits is not remembered, so callers recheck their condition in a
  // loop, or keep a flag beside it as Connection does with wake_pending_.
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(use_tuple);
  }
  // Cancelling completes every wait now pending on the timer, so all waiters wake at once;
  // use_tuple turns the abort into a plain return.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Per-stream state shared by the nghttp2 callbacks, the handler's responder and read_body. It is
// held by shared_ptr, so it stays valid for a running handler after on_close has erased it from
// streams_.
struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& executor) : id(stream_id), changed(executor) {}
  std::int32_t id;
  // Filled by on_header and on_data, then moved into the handler when the request is dispatched.
  ServerRequest request;
  // Keeps a stream from getting a second handler coroutine.
  bool dispatched = false;
  // Response body bytes. Those before out_offset have already been copied to nghttp2, so only the
  // rest is backlog.
  std::string out;
  std::size_t out_offset = 0;
  // Set by finish(). Once the backlog is empty as well, read_body marks the final DATA frame with
  // END_STREAM.
  bool eof = false;
  // Set by on_close or end(). Responders then treat the stream as gone.
  bool closed = false;
  // Notified when read_body drains bytes or the stream closes. It wakes a write blocked on
  // backlog, or until_gone.
  Signal changed;

  // With out holding 100 bytes and out_offset at 40, the backlog is 60.
  std::size_t backlog() const { return out.size() - out_offset; }
};

// Owned through shared_ptr so that each spawned handler keeps the connection, and with it the
// nghttp2 session, alive after run() has returned.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerStream& stream, const Handler& handler, const asio::any_io_executor& executor)
      : stream_(stream), handler_(handler), executor_(executor), wake_(executor) {}
  // The session is deleted with the last owner rather than when the loops end, because handlers
  // that outlive the loops still call into it.
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

  bool dead() const { return dead_; }
  nghttp2_session* session() const { return session_; }
  // wake_pending_ records the wake even when write_loop is busy in write_all rather than waiting,
  // so that a wake is not lost. write_loop clears it.
  void wake() {
    wake_pending_ = true;
    wake_.notify();
  }

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void dispatch(const std::shared_ptr<Stream>& stream);
  void end();

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user);
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                     void* user);
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user);

  // Returns null for ids never opened as request streams and for streams already closed; the
  // callbacks ignore such frames.
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second;
  }

  ServerStream& stream_;
  const Handler& handler_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  // Open request streams keyed by their HTTP/2 id. An entry is added when a request's HEADERS
  // begin and removed in on_close.
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Signal wake_;
  bool wake_pending_ = false;
  // Set once by end(). It stops both loops and makes every responder on this connection report its
  // stream as gone.
  bool dead_ = false;
};

// Responder for one stream. The head is submitted to the session; body bytes queue in Stream::out
// for nghttp2 to pull through read_body; every change to the session is followed by a wake of the
// connection's writer.
class Http2Responder final : public Responder {
 public:
  Http2Responder(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  // head_sent_ is set before the gone check, so dispatch does not add its own 500 to a stream that
  // has already closed.
  asio::awaitable<void> head(int status, Fields fields) override {
    head_sent_ = true;
    if (gone()) co_return;
    std::string status_text = std::to_string(status);
    // Lowercases field names in place, since HTTP/2 field names must be lowercase: "Content-Type"
    // becomes "content-type".
    for (auto& field : fields)
      for (auto& c : field.name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::vector<nghttp2_nv> nva;
    // The entries point into strings owned by this frame. With NGHTTP2_NV_FLAG_NONE,
    // nghttp2_submit_response copies them, so they only need to live until that call returns.
    auto add = [&](const std::string& name, const std::string& value) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    const std::string status_name = ":status";
    add(status_name, status_text);
    for (const auto& field : fields) add(field.name, field.value);
    // The data provider makes nghttp2 pull the body from this Stream through read_body, so body
    // bytes go out as the handler writes them rather than with the head.
    nghttp2_data_provider provider{};
    provider.source.ptr = stream_.get();
    provider.read_callback = &Http2Responder::read_body;
    // Submitting only queues frames in the session. wake() lets write_loop serialize and send
    // them.
    nghttp2_submit_response(connection_->session(), stream_->id, nva.data(), nva.size(), &provider);
    connection_->wake();
  }

  asio::awaitable<bool> write(std::string data) override {
    if (gone()) co_return false;
    // Drops the already-sent prefix before appending, so out holds only the backlog. With out at
    // 70 KiB and out_offset at 64 KiB, 6 KiB remain and the offset becomes 0.
    stream_->out.erase(0, stream_->out_offset);
    stream_->out_offset = 0;
    stream_->out += data;
    // read_body may have deferred the stream on an empty backlog; resuming makes nghttp2 call it
    // again.
    nghttp2_session_resume_data(connection_->session(), stream_->id);
    connection_->wake();
    while (!gone() && stream_->backlog() > kStreamBacklog) co_await stream_->changed.wait();
    co_return !gone();
  }

  asio::awaitable<void> finish() override {
    // A second call does nothing, such as dispatch's closing finish() after the handler already
    // finished.
    if (finished_) co_return;
    finished_ = true;
    if (gone()) co_return;
    // With eof set, read_body ends the stream once the backlog is sent. If the backlog is already
    // empty, that is its very next call.
    stream_->eof = true;
    nghttp2_session_resume_data(connection_->session(), stream_->id);
    connection_->wake();
  }

  asio::awaitable<void> until_gone() override {
    while (!gone()) co_await stream_->changed.wait();
  }

  void abort() override {
    if (gone()) return;
    // Queues RST_STREAM with CANCEL; the stream's close then comes back through on_close, which
    // marks it closed.
    nghttp2_submit_rst_stream(connection_->session(), NGHTTP2_FLAG_NONE, stream_->id, NGHTTP2_CANCEL);
    connection_->wake();
  }

  bool head_sent() const { return head_sent_; }

 private:
  // True once nghttp2 closed this stream or the whole connection ended.
  bool gone() const { return stream_->closed || connection_->dead(); }

  // Called by nghttp2 from mem_send in write_loop; copies up to length bytes of backlog into the
  // frame buffer.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, stream->backlog());
    std::memcpy(buffer, stream->out.data() + stream->out_offset, n);
    stream->out_offset += n;
    // Once everything has been copied, out is emptied and the offset reset, so the next write
    // starts from a fresh buffer.
    if (stream->out_offset == stream->out.size()) {
      stream->out.clear();
      stream->out_offset = 0;
    }
    // No bytes and no end yet: deferring parks the stream until write() or finish() resumes it.
    if (n == 0 && !stream->eof) return NGHTTP2_ERR_DEFERRED;
    // END_STREAM only once the backlog is drained. With length 16384, a 20000-byte backlog and eof
    // set, the first call sends 16384 bytes without the flag and the second call sends 3616 with
    // it.
    if (stream->backlog() == 0 && stream->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Tells a write blocked on backlog that bytes have left.
    stream->changed.notify();
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
  bool head_sent_ = false;
  bool finished_ = false;
};

asio::awaitable<void> Connection::run() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_close);
  // The connection is the user pointer that the static callbacks cast back. The callbacks object
  // can be deleted right away because the session keeps its own copy.
  nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // Queues the server's SETTINGS, advertising at most 128 concurrent streams; write_loop's first
  // pass sends it.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  // Both loops end before the stream goes: the reader's end stops the writer and the writer's
  // failure closes the stream under the reader. Handlers outlive them but touch only the session.
  using namespace asio::experimental::awaitable_operators;
  // Runs both loops concurrently and returns once both have finished.
  co_await (read_loop() && write_loop());
}

asio::awaitable<void> Connection::read_loop() {
  std::array<std::uint8_t, 16384> buffer;
  while (!dead_) {
    std::size_t n = co_await stream_.read_some(asio::buffer(buffer));
    // By ServerStream's contract, 0 means end of stream or any error.
    if (n == 0) break;
    // A negative result is a protocol error or a failed callback; either way the connection ends.
    if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0) break;
    // Received frames can queue output, such as SETTINGS acknowledgements, replies or a resumed
    // body after a WINDOW_UPDATE, so the writer is woken after each read.
    wake();
  }
  // Runs on every exit path of the reader, so blocked handlers and the writer always learn that
  // the connection is over.
  end();
}

asio::awaitable<void> Connection::write_loop() {
  std::string batch;
  while (!dead_) {
    batch.clear();
    // Drains mem_send until the session has nothing more or the batch reaches kWriteBatch, so many
    // small frames go out in a single write_all.
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      // 0 means nothing to send for now and a negative value an error; both end the gathering.
      if (n <= 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!batch.empty()) {
      bool written = co_await stream_.write_all(asio::buffer(batch));
      if (!written) break;
      // After a write the loop tries mem_send again before sleeping, since more output may have
      // become ready meanwhile.
      continue;
    }
    // When the session wants neither to read nor to write, the connection is finished.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    // Sleeps only if no wake has come since the last pass. Clearing the flag afterwards folds all
    // wakes made during the write or the wait into this one pass.
    if (!wake_pending_) co_await wake_.wait();
    wake_pending_ = false;
  }
  // Closing the socket ends a read_some pending in read_loop, which then calls end().
  stream_.close();
}

void Connection::end() {
  // Streams are marked but stay in the map, since no close callback will come for them.
  dead_ = true;
  wake();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->changed.notify();
  }
}

void Connection::dispatch(const std::shared_ptr<Stream>& stream) {
  // Spawns at most one handler coroutine per stream. Its captures keep the connection and the
  // stream alive until the handler is done.
  if (stream->dispatched) return;
  stream->dispatched = true;
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), stream]() -> asio::awaitable<void> {
        Http2Responder responder(self, stream);
        // Moves the buffered request, body included, into the handler's ownership.
        ServerRequest request = std::move(stream->request);
        co_await self->handler_(std::move(request), responder);
        // A handler that returned without sending a head gets a 500 here.
        if (!responder.head_sent()) co_await responder.respond(500, Fields(), "the handler gave no answer");
        // Ends the body if the handler did not; if the handler already finished, this call does
        // nothing.
        co_await responder.finish();
      },
      asio::detached);
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Only request HEADERS create a Stream; trailers and other header blocks reuse an existing one
  // or are ignored.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<Connection*>(user);
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
  stream->request.version = HttpVersion::Http2;
  self->streams_[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                          void* user) {
  // Fields for streams that were never opened, or are already closed, are dropped.
  auto stream = static_cast<Connection*>(user)->find(frame->hd.stream_id);
  if (!stream) return 0;
  std::string field(reinterpret_cast<const char*>(name), name_length);
  std::string text(reinterpret_cast<const char*>(value), value_length);
  ServerRequest& request = stream->request;
  // :method, :path and :authority fill their own request members, and other pseudo-headers such as
  // :scheme are discarded. Regular fields are kept in arrival order.
  if (field == ":method")
    request.method = std::move(text);
  else if (field == ":path")
    request.target = std::move(text);
  else if (field == ":authority")
    request.authority = std::move(text);
  else if (!field.starts_with(":"))
    request.headers.push_back({std::move(field), std::move(text)});
  return 0;
}

int Connection::on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                        void* user) {
  // The body is buffered in full; the handler only runs once the request has ended.
  if (auto stream = static_cast<Connection*>(user)->find(id))
    stream->request.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int Connection::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // A request is complete at END_STREAM, which comes on HEADERS for a request with no body or on
  // the last DATA frame; only then is the handler spawned.
  bool request_done = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  auto* self = static_cast<Connection*>(user);
  if (request_done)
    if (auto stream = self->find(frame->hd.stream_id)) self->dispatch(stream);
  return 0;
}

int Connection::on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Waiters wake before the erase. A running handler's own shared_ptr keeps the Stream valid
  // afterwards.
  if (auto stream = self->find(id)) {
    stream->closed = true;
    stream->changed.notify();
    self->streams_.erase(id);
  }
  return 0;
}

}  // namespace

asio::awaitable<void> serve_http2(ServerStream& stream, const Handler& handler) {
  // make_shared is required because dispatch uses shared_from_this. The executor passed in is the
  // calling coroutine's own.
  auto connection = std::make_shared<Connection>(stream, handler, co_await asio::this_coro::executor);
  co_await connection->run();
}

}  // namespace talvo::http::testing::detail
