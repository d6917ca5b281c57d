/*
 * Carries one HTTP/2 stream of the server. nghttp2's callbacks feed the request in through
 * add_header, end_headers, add_body, end_body and on_closed, and the handler's coroutines read the
 * body and answer through read_body, send or start, write and finish. Two wake-ups link the sides:
 * progress_ is notified when body bytes arrive, when queued answer bytes are taken and on close,
 * and gone_ only on close. Body bytes are credited back to flow control only as they are taken, so
 * an unread body holds the client back. An answer is whole from whole_ or streamed from queue_,
 * and read_answer hands either to nghttp2.
 */
#include "server_fields.h"
#include "server_http2.h"
#include "server_timers.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace talvo::http::detail {

namespace asio = boost::asio;

namespace {

// Answer bytes of one stream queued ahead of the session; write() waits while more are queued.
constexpr std::size_t kStreamQueueLimit = 64 * 1024;

// Points at the caller's bytes without copying, so both strings must outlive the nghttp2 call that
// reads the entry; the casts fit nghttp2_nv's non-const pointer fields.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// submit() stores the stream in source.ptr, so each pull of answer bytes by nghttp2 lands in that
// stream's read_answer.
ssize_t read_answer_callback(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  return static_cast<Http2Stream*>(source->ptr)->read_answer(buf, length, flags);
}

talvo::unexpected<BodyError> body_error(BodyErrorKind kind, std::string message) {
  return talvo::unexpected(BodyError{kind, std::move(message)});
}

}  // namespace

// Both wake-ups are built on the connection's executor.
Http2Stream::Http2Stream(Http2Connection& connection, std::int32_t id)
    : c_(connection), id_(id), progress_(connection.executor()), gone_(connection.executor()) {
  protocol_ = Protocol::http2;
}

// ---- the request as it arrives

void Http2Stream::add_header(std::string_view name, std::string_view value) {
  // Once a block has overflowed, every later field of it is dropped unseen.
  if (header_overflow_) return;
  const auto& options = c_.options();
  // The size as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  header_bytes_ += name.size() + value.size() + 32;
  bool pseudo = name.starts_with(':');
  if (!pseudo) ++header_count_;
  if (header_bytes_ > options.max_header_bytes || header_count_ > options.max_header_count) {
    header_overflow_ = true;
    // The fields kept so far are dropped as well, so an overflowing block leaves none;
    // header_overflow_ is what marks it.
    fields_.clear();
    return;
  }
  // Only :method, :path and :authority are kept; any other pseudo-header is ignored.
  if (pseudo) {
    if (name == ":method")
      method_ = std::string(value);
    else if (name == ":path")
      path_text_ = std::string(value);
    else if (name == ":authority")
      authority_ = std::string(value);
    return;
  }
  if (name == "content-length") {
    std::uint64_t length = 0;
    // Only a value that parses whole as an unsigned number is taken: "12abc", or a number past the
    // range of std::uint64_t, leaves content_length_ unset, while the field is still stored as
    // sent.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc{} && end == value.data() + value.size()) content_length_ = length;
  }
  fields_.push_back({std::string(name), std::string(value)});
}

void Http2Stream::end_headers() {
  headers_done_ = true;
  // false: an absolute :path does not replace the :authority header.
  set_target(std::move(path_text_), false);
  head_ = method_ == "HEAD";
}

void Http2Stream::add_body(const std::uint8_t* data, std::size_t size) {
  // The bytes stay here unconsumed until read_body or discard_body takes them, so the window is
  // not reopened for a body nobody reads.
  inbox_.append(reinterpret_cast<const char*>(data), size);
  progress_.notify();
}

void Http2Stream::end_body() {
  body_ended_ = true;
  progress_.notify();
}

void Http2Stream::on_closed(std::uint32_t error_code) {
  if (closed_) return;
  closed_ = true;
  close_code_ = error_code;
  // The stream is closed, so unread bytes are credited back to the connection window alone;
  // without this, every body left unread would shrink that window for good.
  if (!inbox_.empty() && !c_.dead()) nghttp2_session_consume_connection(c_.session(), inbox_.size());
  inbox_.clear();
  queue_.clear();
  queued_ = 0;
  // Both wake-ups fire so that a waiting read_body, write or wait_client_gone sees closed_ and
  // returns.
  progress_.notify();
  gone_.notify();
}

// Credits size bytes back to flow control and flushes so the window update goes out; nothing is
// done once the stream or the connection is gone.
void Http2Stream::consume(std::size_t size) {
  if (closed_ || c_.dead()) return;
  nghttp2_session_consume(c_.session(), id_, size);
  c_.flush();
}

void Http2Stream::discard_body() {
  discard_ = true;
  consume(inbox_.size());
  inbox_.clear();
}

void Http2Stream::reset(std::uint32_t error_code) {
  if (closed_ || c_.dead()) return;
  nghttp2_submit_rst_stream(c_.session(), NGHTTP2_FLAG_NONE, id_, error_code);
  c_.flush();
}

// Reads the whole body once, up to limit bytes, with one deadline for the whole body that progress
// does not move. Every failure path discards what is left so the windows keep reopening.
asio::awaitable<expected<std::string, BodyError>> Http2Stream::read_body(std::size_t limit) {
  if (body_taken_) co_return body_error(BodyErrorKind::unreadable, "the request body was read already");
  body_taken_ = true;
  // A declared length over the limit fails before any byte is waited for.
  if (content_length_ && *content_length_ > limit) {
    discard_body();
    co_return body_error(
        BodyErrorKind::too_large,
        fmt::format("the request body of {} bytes is over the limit of {} bytes", *content_length_, limit));
  }
  std::string body;
  auto deadline = Clock::now() + c_.options().body_timeout;
  for (;;) {
    if (!inbox_.empty()) {
      // Checked on the bytes actually received, which also covers a missing or wrong
      // content-length: with limit 100, 60 bytes kept and 50 buffered make 110 and fail.
      if (body.size() + inbox_.size() > limit) {
        discard_body();
        co_return body_error(BodyErrorKind::too_large,
                             fmt::format("the request body is over the limit of {} bytes", limit));
      }
      body += inbox_;
      consume(inbox_.size());
      inbox_.clear();
    }
    // Tested only after inbox_ is drained, so bytes that came with the end are kept; a stream
    // closed after its body ended still returns the body.
    if (body_ended_) co_return body;
    if (closed_) {
      // on_closed already credited and cleared the buffer, so only the flag is set here.
      discard_ = true;
      co_return body_error(BodyErrorKind::unreadable,
                           close_code_ == NGHTTP2_NO_ERROR
                               ? "the stream ended before the request body was complete"
                               : "the client reset the stream before the request body was complete");
    }
    // Any notify wakes this; the loop then re-checks the buffer, the end and the close.
    auto outcome = co_await progress_.wait_until(deadline);
    if (outcome == Wakeup::Outcome::timed_out) {
      discard_body();
      co_return body_error(BodyErrorKind::unreadable, fmt::format("the request body did not arrive within {} s",
                                                                  seconds_text(c_.options().body_timeout)));
    }
    if (outcome == Wakeup::Outcome::cancelled) {
      discard_body();
      co_return body_error(BodyErrorKind::unreadable, "the request body read was cancelled");
    }
  }
}

// ---- the answer

Result<void> Http2Stream::submit(unsigned status, Fields fields, bool with_source) {
  std::string status_text = std::to_string(status);
  // HTTP/2 requires lower-case field names, so ASCII capitals in names are folded; values stay as
  // they are.
  for (auto& field : fields)
    for (auto& ch : field.name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::vector<nghttp2_nv> nva;
  // Room for :status, the fields and a possible content-length.
  nva.reserve(fields.size() + 2);
  nva.push_back(make_nv(":status", status_text));
  for (const auto& field : fields) nva.push_back(make_nv(field.name, field.value));
  std::string length_text;
  // Only a whole answer states its length. For HEAD, whole_ is still full here, so the length
  // given is that of the body that is not sent.
  if (!streaming_ && body_allowed_) {
    length_text = std::to_string(whole_.size());
    nva.push_back(make_nv("content-length", length_text));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = read_answer_callback;
  // Without a provider, nghttp2 ends the stream with the header frame.
  int rv = nghttp2_submit_response(c_.session(), id_, nva.data(), nva.size(), with_source ? &provider : nullptr);
  if (rv != 0) return fail(fmt::format("the answer could not be queued: {}", nghttp2_strerror(rv)));
  c_.flush();
  return {};
}

// answered_ is set only after the headers were queued, so a failed submit leaves the stream
// unanswered and complete() can still send its 500.
asio::awaitable<Result<void>> Http2Stream::send(Response response) {
  if (answered_) co_return fail("an answer was begun already");
  if (client_gone()) co_return fail("the client went away");
  if (auto checked = prepare_answer(response.status, response.fields); !checked) co_return checked;
  body_allowed_ = status_has_body(response.status);
  whole_ = body_allowed_ ? std::move(response.body) : std::string{};
  // No provider for HEAD, for a status without a body or for an empty body, so the headers alone
  // end the stream.
  bool with_source = body_allowed_ && !head_ && !whole_.empty();
  auto submitted = submit(response.status, std::move(response.fields), with_source);
  if (!submitted) co_return submitted;
  answered_ = true;
  finished_ = true;
  // Kept until after submit so that content-length counted it; HEAD never pulls it through
  // read_answer.
  if (head_) whole_.clear();
  co_return Result<void>{};
}

// The provider is attached now, and read_answer defers it until write or finish resumes it.
asio::awaitable<Result<void>> Http2Stream::start(unsigned status, Fields fields) {
  if (answered_) co_return fail("an answer was begun already");
  if (client_gone()) co_return fail("the client went away");
  if (auto checked = prepare_answer(status, fields); !checked) co_return checked;
  streaming_ = true;
  body_allowed_ = status_has_body(status);
  auto submitted = submit(status, std::move(fields), body_allowed_ && !head_);
  if (!submitted) co_return submitted;
  answered_ = true;
  co_return Result<void>{};
}

// Queues piece, lets nghttp2 pull it, then waits while more than kStreamQueueLimit bytes stay
// queued. Example: after 100 KiB in one call it waits until read_answer has taken at least 36 KiB.
asio::awaitable<Result<void>> Http2Stream::write(std::string_view piece) {
  if (!streaming_) co_return fail("no streamed answer was begun");
  if (finished_ || aborted_) co_return fail("the streamed answer has ended");
  if (client_gone()) co_return fail("the client went away");
  // An answer that sends no body takes pieces without error and drops them.
  if (piece.empty() || head_ || !body_allowed_) co_return Result<void>{};
  queue_.emplace_back(piece);
  queued_ += piece.size();
  // Wakes a provider that read_answer deferred.
  nghttp2_session_resume_data(c_.session(), id_);
  c_.flush();
  // The time-out counts from the last progress: a client that reads slowly is served.
  auto deadline = Clock::now() + c_.options().write_timeout;
  while (queued_ > kStreamQueueLimit) {
    if (client_gone()) co_return fail("the client went away");
    auto before = queued_;
    auto outcome = co_await progress_.wait_until(deadline);
    if (outcome == Wakeup::Outcome::cancelled) co_return fail("the write was cancelled");
    // Progress is checked before the outcome, so a time-out that comes together with taken bytes
    // still counts as progress.
    if (queued_ < before) {
      deadline = Clock::now() + c_.options().write_timeout;
    } else if (outcome == Wakeup::Outcome::timed_out) {
      // The stream is also closed locally, which clears the queue and wakes gone_ without waiting
      // for the client to answer the reset.
      reset(NGHTTP2_CANCEL);
      on_closed(NGHTTP2_CANCEL);
      co_return fail(
          fmt::format("the client took nothing of the answer for {} s", seconds_text(c_.options().write_timeout)));
    }
  }
  if (client_gone()) co_return fail("the client went away");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http2Stream::finish() {
  if (!streaming_) co_return fail("no streamed answer was begun");
  if (finished_ || aborted_) co_return fail("the streamed answer has ended");
  // Set before the gone check so that a second finish() fails even after the client left.
  finished_ = true;
  if (client_gone()) co_return fail("the client went away");
  // read_answer now sees finished_ and adds EOF after the last queued byte.
  nghttp2_session_resume_data(c_.session(), id_);
  c_.flush();
  co_return Result<void>{};
}

void Http2Stream::abort() {
  if (aborted_) return;
  aborted_ = true;
  reset(NGHTTP2_INTERNAL_ERROR);
}

bool Http2Stream::client_gone() const { return closed_ || c_.dead(); }

asio::awaitable<void> Http2Stream::wait_client_gone() {
  // Re-checks after every wake-up; a cancelled waiter returns even while the client is still
  // there.
  while (!client_gone()) {
    auto outcome = co_await gone_.wait();
    if (outcome == Wakeup::Outcome::cancelled) co_return;
  }
}

// Fills nghttp2's buffer of length bytes. Whole: a 40000-byte body pulled 16384 at a time goes out
// as 16384, 16384, then 7232 with EOF, and whole_ is freed. Streamed: queue_front_offset_ marks
// how much of the front piece was already sent.
ssize_t Http2Stream::read_answer(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  if (!streaming_) {
    auto n = std::min(length, whole_.size() - whole_offset_);
    std::memcpy(buf, whole_.data() + whole_offset_, n);
    whole_offset_ += n;
    if (whole_offset_ == whole_.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      whole_.clear();
      whole_.shrink_to_fit();
    }
    return static_cast<ssize_t>(n);
  }
  std::size_t n = 0;
  while (n < length && !queue_.empty()) {
    auto& front = queue_.front();
    auto take = std::min(length - n, front.size() - queue_front_offset_);
    std::memcpy(buf + n, front.data() + queue_front_offset_, take);
    n += take;
    queue_front_offset_ += take;
    if (queue_front_offset_ == front.size()) {
      queue_.pop_front();
      queue_front_offset_ = 0;
    }
  }
  // The room freed here is what a write() waiting over the queue limit is woken for.
  queued_ -= n;
  if (n > 0) progress_.notify();
  if (queue_.empty() && finished_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Deferred: nghttp2 stops asking until write or finish calls nghttp2_session_resume_data.
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

// Answers 431 with no body and marks the stream answered, finished and handled, so send and start
// refuse any further answer.
void Http2Stream::refuse_header_block() {
  discard_body();
  answered_ = true;
  finished_ = true;
  handler_done_ = true;
  (void)submit(431, {}, false);
}

// Runs after the handler. An unanswered stream gets a reset if it was aborted, otherwise a 500; a
// streamed answer still open ends with abort when the handler failed, else with finish.
asio::awaitable<void> Http2Stream::complete(bool handler_failed) {
  if (!answered_) {
    if (aborted_)
      reset(NGHTTP2_INTERNAL_ERROR);
    else {
      Response failure{500, {}, {}};
      (void)co_await send(std::move(failure));
    }
  } else if (streaming_ && !finished_ && !aborted_) {
    if (handler_failed)
      abort();
    else
      (void)co_await finish();
  }
  handler_done_ = true;
  // A body left unread is dropped so that its bytes stop holding the windows.
  if (!body_ended_) {
    discard_body();
    // The answer went out whole already: ask the client to stop sending the body.
    if (end_sent_) reset(NGHTTP2_NO_ERROR);
  }
}

}  // namespace talvo::http::detail
