/*
 * Serves one HTTP/2 connection through an nghttp2 server session, with every step on the
 * connection's executor. run() feeds client bytes to the session one preface or frame at a time,
 * using FrameCursor to find the boundaries. The session's callbacks build an Http2Stream for each
 * request and queue finished header blocks, and start_handlers() then spawns one handler coroutine
 * for each. Session output collects in out_. flush() writes it directly when it can, and the
 * writer coroutine sends whatever is left. Watchdogs enforce the idle, header and write deadlines,
 * and mark_dead() or maybe_finish() end the read loop by cancelling the socket.
 */
#include "server_http2.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace talvo::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kSessionReadChunk = 16 * 1024;  // one read from the socket
// Session output gathered before a write; the reader stops reading while this much waits, so a
// client that sends without reading cannot make the server queue without end.
constexpr std::size_t kOutputLimit = 64 * 1024;
// The receive windows: body bytes not yet taken by the handlers, of one stream and of all the
// connection's streams together.
constexpr std::uint32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 1024 * 1024;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

}  // namespace

// ---- FrameCursor

std::size_t FrameCursor::take(const std::uint8_t* data, std::size_t size) {
  // The 24 preface bytes are only counted, not kept or checked here; every later byte belongs to a
  // frame.
  if (preface_left_ > 0) {
    auto n = std::min(size, preface_left_);
    preface_left_ -= n;
    return n;
  }
  std::size_t used = 0;
  // A frame header can arrive split across reads. For example, 5 header bytes return 5, and the
  // next call first takes the remaining 4.
  if (header_have_ < kFrameHeaderSize) {
    used = std::min(size, kFrameHeaderSize - header_have_);
    std::memcpy(header_.data() + header_have_, data, used);
    header_have_ += used;
    if (header_have_ < kFrameHeaderSize) return used;
    // The payload length is the 24-bit big-endian value in the first three header bytes. For
    // example, 00 00 0A gives 10, so a following 20-byte chunk returns 4 + 10 = 14.
    payload_left_ = (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
  }
  auto n = std::min(size - used, payload_left_);
  payload_left_ -= n;
  // Resetting here means the next call starts a new frame header. For a zero-length frame this
  // happens as soon as the header completes.
  if (payload_left_ == 0) header_have_ = 0;
  return used + n;
}

// ---- Http2Connection

Http2Connection::Http2Connection(std::shared_ptr<Server::State> state, tcp::socket socket)
    : state_(std::move(state)),
      socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      idle_since_(Clock::now()),
      read_buffer_(kSessionReadChunk),
      watchdog_(executor_, [this] { on_deadline(); }),
      write_watchdog_(executor_,
                      [this] {
                        // Cancelling the socket makes the pending async_write_some fail, and the
                        // writer then marks the connection dead.
                        boost::system::error_code ignored;
                        socket_.cancel(ignored);
                      }),
      writer_wakeup_(executor_),
      reader_wakeup_(executor_),
      run_wakeup_(executor_) {
  boost::system::error_code ignored;
  // Non-blocking mode lets flush() call write_some and get would_block back instead of stalling
  // the strand.
  socket_.non_blocking(true, ignored);  // for the writes tried at once (flush)
}

Http2Connection::~Http2Connection() = default;

bool Http2Connection::open_session() {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), on_frame_send);

  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) return false;
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  // Body bytes are acknowledged (WINDOW_UPDATE) only once a handler takes them, so a stream
  // holds at most its window of unread body.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);

  nghttp2_session* raw_session = nullptr;
  // Passing `this` as user data is what lets the static callbacks below cast `self` back to the
  // connection.
  if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) return false;
  session_.reset(raw_session);

  const auto& options = state_->options;
  // Concurrent streams are advertised one above our own limit, so on_begin_headers refuses excess
  // streams before the session's own limit is ever hit.
  std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams + 1},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX))},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  if (nghttp2_submit_settings(session(), NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  // Stream 0 here is the whole connection, whose receive window is raised to kConnectionWindow.
  return nghttp2_session_set_local_window_size(session(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

asio::awaitable<void> Http2Connection::run(std::string initial) {
  // This shared pointer keeps the connection alive for the whole coroutine. The watchdog and
  // writer coroutines hold their own copies.
  auto self = shared_from_this();
  if (!open_session()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  for (auto* watchdog : {&watchdog_, &write_watchdog_})
    asio::co_spawn(
        executor_,
        [](std::shared_ptr<Http2Connection> owner, Watchdog* dog) -> asio::awaitable<void> {
          (void)owner;  // kept alive while the watch runs
          co_await dog->run();
        }(self, watchdog),
        asio::detached);
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<Http2Connection> owner) -> asio::awaitable<void> { co_await owner->writer(); }(self),
      asio::detached);

  // The bytes already read during protocol detection start with the preface and are fed before the
  // first socket read.
  bool ok = feed(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size());
  start_handlers();
  flush();
  while (ok && !finished_ && !dead_) {
    // Backpressure: while out_ holds kOutputLimit bytes or more, no more input is read until the
    // writer drains it and notifies reader_wakeup_.
    if (out_.size() >= kOutputLimit) {
      co_await reader_wakeup_.wait();
      continue;
    }
    update_deadline();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), asio::as_tuple(asio::use_awaitable));
    // A read error ends the loop, including the cancellation done by maybe_finish(), mark_dead()
    // or a timeout.
    if (ec) break;
    ok = feed(read_buffer_.data(), n);
    start_handlers();
    flush();
  }
  // The session is done, the client closed or failed, or a fatal session error: end every
  // stream and wait for the handlers and the writer.
  mark_dead();
  // The writer is woken on each pass so it sees dead_ and exits. Each handler's end also notifies
  // run_wakeup_.
  while (running_handlers_ > 0 || !writer_done_) {
    wake_writer();
    co_await run_wakeup_.wait();
  }
  watchdog_.stop();
  write_watchdog_.stop();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool Http2Connection::feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // Feeding one unit per mem_recv call is what allows a refusal's RST_STREAM to be sent before
    // the next frame is parsed.
    auto n = cursor_.take(data, size);
    // in_session_ makes flush(), called from inside callbacks, only wake the writer instead of
    // calling mem_send re-entrantly.
    in_session_ = true;
    auto rv = nghttp2_session_mem_recv(session(), data, n);
    in_session_ = false;
    // A negative return is a fatal session error, and the caller then stops reading.
    if (rv < 0) return false;
    data += n;
    size -= n;
    if (refused_) {
      // Flushing the refusal closes the stream in the session at once, so the session's own
      // count of open streams never reaches its limit before ours.
      refused_ = false;
      pump(true);
    }
  }
  // A partly received frame or an unfinished header block starts the header timeout. Being between
  // units clears it.
  bool receiving = cursor_.inside_unit() || incomplete_header_blocks_ > 0;
  if (!receiving)
    receiving_since_.reset();
  else if (!receiving_since_)
    receiving_since_ = Clock::now();
  return true;
}

void Http2Connection::pump(bool all) {
  if (dead_) return;
  // With all set, pump ignores kOutputLimit; feed uses this so a refusal is moved out of the
  // session at once.
  while (all || out_.size() < kOutputLimit) {
    const std::uint8_t* data = nullptr;
    in_session_ = true;
    auto n = nghttp2_session_mem_send(session(), &data);
    in_session_ = false;
    if (n < 0) {
      mark_dead();
      return;
    }
    if (n == 0) break;
    // The chunk returned by mem_send is copied into out_ before the next call.
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

void Http2Connection::start_handlers() {
  for (auto& stream : ready_) {
    // A stream closed during the same feed, for example reset by the client, gets no handler.
    if (stream->closed()) continue;
    // An over-limit header block is answered with 431 and never reaches a handler.
    if (stream->header_overflow()) {
      stream->refuse_header_block();
      continue;
    }
    // The count goes up before the spawn so update_deadline() sees the handler as running and
    // disarms the idle watchdog.
    ++running_handlers_;
    asio::co_spawn(executor_, run_handler(shared_from_this(), stream), asio::detached);
  }
  ready_.clear();
  update_deadline();
}

asio::awaitable<void> Http2Connection::run_handler(std::shared_ptr<Http2Connection> self,
                                                   std::shared_ptr<Http2Stream> stream) {
  bool handler_failed = false;
  try {
    // The stream is passed as both the Request and the Responder.
    co_await self->state_->handler(*stream, *stream);
  } catch (const std::exception&) {
    handler_failed = true;
  }
  // The handler's result, even after an exception, goes to complete(), which settles the answer
  // and the unread body.
  co_await stream->complete(handler_failed);
  // When the last handler ends, the idle clock restarts from now.
  if (--self->running_handlers_ == 0) self->idle_since_ = Clock::now();
  self->update_deadline();
  self->flush();
  // This wakes run() if it is waiting in its final loop for the handlers to end.
  self->run_wakeup_.notify();
}

asio::awaitable<void> Http2Connection::writer() {
  while (!dead_) {
    pump(false);
    if (out_.empty()) {
      // Once nothing is left to send, the writer checks whether the session is over before
      // sleeping.
      maybe_finish();
      if (finished_ || dead_) break;
      co_await writer_wakeup_.wait();
      continue;
    }
    // Swapping lets the session keep filling out_ while writing_ is on the wire, which keeps the
    // bytes in order.
    writing_.swap(out_);
    out_.clear();
    writing_now_ = true;
    std::size_t written = 0;
    boost::system::error_code ec;
    while (written < writing_.size() && !ec) {
      // Each write_some gets a fresh write_timeout, so a slow but progressing client is not cut
      // off.
      write_watchdog_.expire_after(options().write_timeout);
      auto [error, n] = co_await socket_.async_write_some(
          asio::buffer(writing_.data() + written, writing_.size() - written), asio::as_tuple(asio::use_awaitable));
      ec = error;
      written += n;
    }
    write_watchdog_.disarm();
    writing_now_ = false;
    writing_.clear();
    if (ec) mark_dead();
    // The reader may be waiting for out_ to drop below kOutputLimit.
    reader_wakeup_.notify();
  }
  writer_done_ = true;
  run_wakeup_.notify();
}

void Http2Connection::flush() {
  // Writing directly is only done when no earlier bytes are pending or in flight and no session
  // call is active; otherwise order or re-entry would break.
  if (dead_ || in_session_ || writing_now_ || !out_.empty()) {
    wake_writer();
    return;
  }
  for (;;) {
    pump(false);
    if (out_.empty()) break;
    boost::system::error_code ec;
    auto n = socket_.write_some(asio::buffer(out_), ec);
    out_.erase(0, n);
    // A partial write or would_block leaves the rest in out_ for the writer.
    if (ec == asio::error::would_block || ec == asio::error::try_again || !out_.empty()) break;
    if (ec) {
      mark_dead();
      return;
    }
  }
  if (!out_.empty()) wake_writer();
  maybe_finish();
}

// There are three states. Running handlers mean no deadline. An open frame or header block means
// header_timeout from when it began. Otherwise the connection is idle for idle_timeout.
void Http2Connection::update_deadline() {
  if (finished_ || dead_) return;
  if (running_handlers_ > 0) {
    watchdog_.disarm();
  } else if (receiving_since_) {
    header_phase_ = true;
    watchdog_.expire_at(*receiving_since_ + options().header_timeout);
  } else {
    header_phase_ = false;
    watchdog_.expire_at(idle_since_ + options().idle_timeout);
  }
}

void Http2Connection::on_deadline() {
  if (finished_ || dead_) return;
  // An overdue frame or header block ends the session with GOAWAY right away. An idle connection
  // gets a graceful shutdown instead.
  if (header_phase_)
    nghttp2_session_terminate_session(session(), NGHTTP2_NO_ERROR);
  else
    begin_shutdown();
  wake_writer();
}

void Http2Connection::begin_shutdown() {
  // The GOAWAY is sent at most once, and only while a session exists.
  if (goaway_last_stream_ || dead_ || !session_) return;
  // Streams up to the last one the session processed may still finish; on_begin_headers refuses
  // higher ids.
  goaway_last_stream_ = nghttp2_session_get_last_proc_stream_id(session());
  nghttp2_submit_goaway(session(), NGHTTP2_FLAG_NONE, *goaway_last_stream_, NGHTTP2_NO_ERROR, nullptr, 0);
  wake_writer();
}

void Http2Connection::maybe_finish() {
  if (finished_ || dead_ || writing_now_ || !out_.empty()) return;
  // The session is over only when it wants neither to read nor to write and no bytes are pending.
  if (nghttp2_session_want_read(session()) || nghttp2_session_want_write(session())) return;
  finished_ = true;
  boost::system::error_code ignored;
  // Cancelling the pending read ends run()'s loop.
  socket_.cancel(ignored);
  reader_wakeup_.notify();
}

void Http2Connection::mark_dead() {
  if (dead_) return;
  dead_ = true;
  // The map is moved out first, so streams_ is already empty while each stream is closed with
  // CANCEL.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->on_closed(NGHTTP2_CANCEL);
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  writer_wakeup_.notify();
  reader_wakeup_.notify();
}

Http2Stream* Http2Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// ---- session callbacks (all inside feed() or pump(), on the strand)

int Http2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  // Only request header blocks open a stream; trailers and other HEADERS frames pass through.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto id = frame->hd.stream_id;
  // After a GOAWAY was queued, streams above its last stream id are refused, so that a client
  // retrying them elsewhere does not get them served twice.
  bool after_goaway = c.goaway_last_stream_ && id > *c.goaway_last_stream_;
  // A refused stream gets RST_STREAM with REFUSED_STREAM, and refused_ makes feed() flush it
  // before the next frame.
  if (c.open_streams_ >= c.options().max_concurrent_streams || after_goaway) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    c.refused_ = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // The counters rise together here; on_frame_recv and on_stream_close lower them.
  c.streams_.emplace(id, std::make_shared<Http2Stream>(c, id));
  ++c.open_streams_;
  ++c.incomplete_header_blocks_;
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* stream = c.find(frame->hd.stream_id);
  if (!stream || stream->headers_done()) return 0;  // trailers are not kept
  stream->add_header({reinterpret_cast<const char*>(name), namelen}, {reinterpret_cast<const char*>(value), valuelen});
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = c.streams_.find(frame->hd.stream_id);
  if (it == c.streams_.end()) return 0;
  auto& stream = it->second;
  bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // When a request header block completes, the stream is queued in ready_, and start_handlers()
  // picks it up after this feed.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->end_headers();
    --c.incomplete_header_blocks_;
    c.ready_.push_back(stream);
  }
  // END_STREAM on either HEADERS or DATA ends the request body.
  if (ends_stream) stream->end_body();
  return 0;
}

int Http2Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                        const std::uint8_t* data, std::size_t len, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  auto* stream = c.find(stream_id);
  // Body for an unknown or discarding stream is consumed at once, so its bytes do not hold the
  // windows shut.
  if (!stream || stream->discarding()) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  stream->add_body(data, len);
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  auto it = c.streams_.find(stream_id);
  if (it == c.streams_.end()) return 0;
  // Moving the pointer out keeps the stream alive for on_closed after its map entry is erased.
  auto stream = std::move(it->second);
  c.streams_.erase(it);
  --c.open_streams_;
  // A stream that closes before its header block completed still counts in
  // incomplete_header_blocks_, so it is taken off here.
  if (!stream->headers_done()) --c.incomplete_header_blocks_;
  stream->on_closed(error_code);
  return 0;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  // Only the frame that ends our answer matters here.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto* stream = c.find(frame->hd.stream_id);
  if (!stream) return 0;
  stream->end_sent();
  // A complete answer to a request whose body still comes: ask the client to stop sending.
  if (!stream->body_ended() && stream->handler_done())
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

}  // namespace talvo::http::detail
