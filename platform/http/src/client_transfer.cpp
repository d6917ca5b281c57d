/*
 * Runs one request as a curl easy handle inside the client core, for a coroutine that waits for
 * the answer's head, its whole body, or its body piece by piece. make() parses the URL and header
 * fields, and the first wait starts the transfer on the strand: it takes an easy handle from the
 * core, configures it and hands it to the core. curl's callbacks then fill head_ and received_ and
 * call try_satisfy(), which completes the one pending waiter once its want can be met. finished(),
 * fail_now(), cancel() and abandon() all end in end_here(), which returns the easy handle. The
 * total and read timers hold the transfer only weakly.
 */
#include "client_transfer.h"

#include "client_core.h"
#include "client_easy.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

namespace talvo::http::detail {

namespace asio = boost::asio;

namespace {

// Whole seconds read as seconds, anything else in milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string format_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// Only the end also drops CR and LF, because curl hands each header line over with its line
// ending.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 404 Not Found", "HTTP/2 200": the version and the status, or status 0.
std::pair<HttpVersion, int> parse_status_line(std::string_view line) {
  // Any version text other than HTTP/2 or HTTP/1.0 counts as HTTP/1.1. For "HTTP/2 200" the space
  // is at 6, the digits at 7 to 9 give 200; "HTTP/2 20" is too short and gives status 0.
  HttpVersion version = HttpVersion::Http1_1;
  if (line.starts_with("HTTP/2")) version = HttpVersion::Http2;
  if (line.starts_with("HTTP/1.0")) version = HttpVersion::Http1_0;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return {version, 0};
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return {version, 0};
    status = status * 10 + (line[i] - '0');
  }
  return {version, status};
}

}  // namespace

// Only parses and checks here; no easy handle is taken and nothing runs until the first wait. A
// failure becomes a Build error naming the display URL.
HttpResult<std::shared_ptr<Transfer>> Transfer::make(std::shared_ptr<ClientCore> core, ClientRequest request,
                                                     std::optional<std::size_t> whole_limit) {
  std::shared_ptr<Transfer> transfer(new Transfer(std::move(core), std::move(request), whole_limit));
  if (auto configured = transfer->configure(); !configured)
    return talvo::unexpected(HttpError(
        FailureKind::Build,
        configured.error().context(fmt::format("error building request for url ({})", transfer->display_url_))));
  return transfer;
}

Transfer::Transfer(std::shared_ptr<ClientCore> core, ClientRequest request, std::optional<std::size_t> whole_limit)
    : core_(std::move(core)),
      request_(std::move(request)),
      display_url_(url_for_display(request_.url)),
      whole_limit_(whole_limit) {}

Transfer::~Transfer() = default;

// The parsed URL and header list stay in the transfer because configure_request requires them to
// outlive the transfer.
Result<void> Transfer::configure() {
  auto url = parse_request_url(request_.url);
  if (!url) return talvo::unexpected(url.error());
  url_ = std::move(*url);
  auto header_list = check_request(request_);
  if (!header_list) return talvo::unexpected(header_list.error());
  header_list_ = std::move(*header_list);
  return {};
}

// The raw `this` given to the callbacks is backed by the core, which keeps the transfer in its
// running set until curl reports it done or stop() removes it. Socket callbacks get the core
// instead.
Result<void> Transfer::set_up_easy() {
  easy_ = core_->take_easy();
  if (!easy_) return fail("curl cannot make an easy handle");
  CURL* easy = easy_.get();
  configure_request(easy, core_->settings(), request_, url_.get(), header_list_.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &ClientCore::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, core_.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, core_.get());
  return {};
}

// ---- the coroutine's side

void Transfer::wait(Want want, Completion completion, asio::cancellation_slot slot) {
  // The handler may be called off the strand, so it only posts, and holds the transfer weakly so a
  // pending cancellation does not keep it alive.
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) asio::post(self->core_->strand(), [self] { self->cancel(); });
    });
  }
  // Run in place when the strand is free: the waiting coroutine runs outside curl's callbacks
  // (its completions are posted), and a hop through the scheduler costs as much as the start.
  asio::dispatch(core_->strand(), [self = shared_from_this(), want, completion = std::move(completion)]() mutable {
    self->begin_wait(want, std::move(completion));
  });
}

// Posted, so it runs after any wait already dispatched. No waiter is completed here; cancelled_
// makes any later wait fail as cancelled.
void Transfer::abandon() {
  asio::post(core_->strand(), [self = shared_from_this()] {
    if (self->stage_ == Stage::Done) return;
    // Nobody reads any more; a read that still comes (after a refused wait) learns so.
    self->cancelled_ = true;
    if (self->stage_ == Stage::Running) self->abort_running();
    self->end_here();
  });
}

HttpError Transfer::cancelled_error(Want want) const {
  std::string top =
      want == Want::Piece ? "error reading response body for url ({})" : "error sending request for url ({})";
  return HttpError(FailureKind::Cancelled,
                   Error("the request was cancelled").context(fmt::format(fmt::runtime(top), display_url_)));
}

// ---- on the strand

void Transfer::begin_wait(Want want, Completion completion) {
  // The waiter is stored before start(), so a start that fails at once still reaches it through
  // end_here() and try_satisfy().
  want_ = want;
  waiter_ = std::move(completion);
  if (stage_ == Stage::Prepared) start();
  try_satisfy();
}

void Transfer::start() {
  stage_ = Stage::Running;
  const ClientOptions& options = core_->settings().options;
  // The total timeout counts from the first wait. A cancelled timer reports an error code and does
  // nothing.
  if (options.total_timeout) {
    total_timer_.emplace(core_->strand(), *options.total_timeout);
    total_timer_->async_wait(
        [weak = weak_from_this(), limit = *options.total_timeout](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto self = weak.lock())
            self->fail_now(fmt::format("the request did not finish within {}", format_duration(limit)));
        });
  }
  // stage_ is already Running, so a failure here ends through end_here() like any other.
  auto started = set_up_easy();
  if (started) started = core_->start(shared_from_this());
  if (!started) {
    failure_ = started.error();
    end_here();
  }
}

void Transfer::cancel() {
  // A cancellation that comes after the wait completed is late: the coroutine has its result.
  if (!waiter_) return;
  cancelled_ = true;
  // Only a running transfer is in the multi handle; a Prepared one just ends.
  if (stage_ == Stage::Running) abort_running();
  end_here();
  try_satisfy();
}

void Transfer::fail_now(std::string reason) {
  // A timer that fires after the transfer ended does nothing.
  if (stage_ != Stage::Running) return;
  failure_ = Error(std::move(reason));
  abort_running();
  end_here();
}

void Transfer::abort_running() {
  // Set before stop() so the connection is not given to another request.
  forbid_reuse();
  core_->stop(*this);
}

void Transfer::forbid_reuse() {
  // A connection left in the middle of an answer cannot carry another request. Over HTTP/2 curl
  // keeps a connection that other streams still use and resets only this stream.
  curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
  aborted_ = true;
}

void Transfer::nudge() {
  long version = 0;
  // A paused transfer is left alone, because CURLPAUSE_CONT would also lift the pause that holds
  // data back from a full reader buffer.
  if (paused_ || curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      version != CURL_HTTP_VERSION_2_0)
    return;
  curl_easy_pause(easy_.get(), CURLPAUSE_RECV);
  curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

void Transfer::finished(CURLcode code) {
  if (stage_ != Stage::Running) return;
  // A failure set by a callback, such as a size limit, keeps priority over curl's write error;
  // otherwise curl's error buffer text is preferred to its generic message.
  if (code != CURLE_OK && !failure_)
    failure_ = Error(error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(code)));
  // A successful transfer that never marked its head ready still gets one, so Head and Whole waits
  // are answered.
  if (code == CURLE_OK && !head_ready_) mark_head_ready();
  if (aborted_) core_->flush_reset_streams();
  end_here();
}

void Transfer::end_here() {
  // Runs once; every later path that ends the transfer returns here.
  if (stage_ == Stage::Done) return;
  stage_ = Stage::Done;
  release_handles();
  try_satisfy();
}

void Transfer::release_handles() {
  // Cancelled timers complete with an error and do nothing.
  if (read_timer_) read_timer_->cancel();
  if (total_timer_) total_timer_->cancel();
  core_->give_back(std::move(easy_));
  header_list_.reset();
  url_.reset();
}

void Transfer::resume() {
  if (!paused_ || stage_ != Stage::Running) return;
  paused_ = false;
  // Time spent paused for the reader does not count against the read timeout.
  last_progress_ = Clock::now();
  // curl hands over what it held back from inside this call, and may end the transfer.
  curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  core_->drive();
}

void Transfer::try_satisfy() {
  if (!waiter_) return;
  bool done = stage_ == Stage::Done;
  Outcome outcome;
  // Head is answered once the head is ready; Whole only at the end; Piece with whatever is
  // buffered, else with the end or an error once done. A cancellation turns every want into the
  // cancelled error.
  switch (want_) {
    case Want::Head:
      if (head_ready_ && !cancelled_) {
        outcome.head = head_;
      } else if (done) {
        outcome.error = failure_for(want_);
      } else {
        return;
      }
      break;
    case Want::Whole:
      if (!done) return;
      if (failure_ || cancelled_) {
        outcome.error = failure_for(want_);
      } else {
        outcome.head = std::move(head_);
        outcome.data = std::move(received_);
      }
      break;
    case Want::Piece:
      if (!received_.empty() && !cancelled_) {
        outcome.data = std::move(received_);
        // The moved-from string is cleared so the buffer is certainly empty for the next bytes.
        received_.clear();
      } else if (done) {
        if (failure_ || cancelled_)
          outcome.error = failure_for(want_);
        else
          outcome.end = true;
      } else {
        return;
      }
      break;
  }
  deliver(std::move(outcome));
  // After a piece is taken, a transfer paused for a full buffer may go on.
  if (want_ == Want::Piece) resume();
}

void Transfer::deliver(Outcome outcome) {
  // The waiter is cleared before the call, so a completion that leads to another wait finds none
  // pending.
  Completion completion = std::move(waiter_);
  waiter_ = nullptr;
  completion(std::move(outcome));
}

// Piece failures are Body errors. Head failures, and Whole failures before any head, are Request
// errors once curl announced the request as sent, else Connect errors with "could not establish a
// connection" added. A Whole failure after the head is a Body error about decoding.
HttpError Transfer::failure_for(Want want) const {
  FailureKind kind = FailureKind::Body;
  std::string top;
  if (want == Want::Piece) {
    top = fmt::format("error reading response body for url ({})", display_url_);
  } else if (want == Want::Head || !head_ready_) {
    kind = request_sent_ ? FailureKind::Request : FailureKind::Connect;
    top = fmt::format("error sending request for url ({})", display_url_);
  } else {
    top = fmt::format("error decoding response body for url ({})", display_url_);
  }
  if (cancelled_) return HttpError(FailureKind::Cancelled, Error("the request was cancelled").context(std::move(top)));
  Error cause = failure_ ? *failure_ : Error("the transfer ended without an answer");
  if (kind == FailureKind::Connect) cause = cause.context("could not establish a connection");
  return HttpError(kind, cause.context(std::move(top)));
}

// ---- curl's callbacks, inside curl calls on the strand

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* userdata) {
  return static_cast<Transfer*>(userdata)->on_header(std::string_view(data, size * count));
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count, void* userdata) {
  return static_cast<Transfer*>(userdata)->on_write(data, size * count);
}

// curl calls this once the connection is set up, just before the request goes out.
int Transfer::prereq_callback(void* clientp, char*, char*, int, int) {
  static_cast<Transfer*>(clientp)->on_request_sent();
  return CURL_PREREQFUNC_OK;
}

// The byte count runs over every head of the transfer, interim answers and redirects included.
// Returning fewer bytes than given makes curl abort the transfer, while failure_ keeps the reason.
std::size_t Transfer::on_header(std::string_view line) {
  progress();
  head_bytes_ += line.size();
  if (head_bytes_ > kHeadLimit) {
    failure_ = Error(fmt::format("the answer's header fields are longer than {} bytes", kHeadLimit));
    forbid_reuse();
    return 0;
  }
  if (head_ready_) return line.size();  // trailers
  std::string_view text = trim(line);
  // Each status line starts a new head, so only the fields of the last answer remain.
  if (line.starts_with("HTTP/")) {
    auto [version, status] = parse_status_line(text);
    head_.version = version;
    head_.status = status;
    head_.headers.clear();
  } else if (text.empty()) {
    // A blank line ends a head; a 1xx answer, or a redirect that curl will follow, is not the
    // final one.
    bool interim = head_.status >= 100 && head_.status < 200;
    bool followed = core_->settings().options.max_redirects > 0 && head_.status >= 300 && head_.status < 400 &&
                    find_field(head_.headers, "location");
    if (!interim && !followed) mark_head_ready();
  } else if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    head_.headers.back().value += ' ';
    head_.headers.back().value += text;
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    head_.headers.push_back({std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1)))});
  }
  return line.size();
}

std::size_t Transfer::on_write(const char* data, std::size_t size) {
  progress();
  if (!head_ready_) mark_head_ready();
  // With a limit the whole body is gathered and nothing is delivered early.
  if (whole_limit_) {
    if (received_.size() + size > *whole_limit_) {
      failure_ = Error(fmt::format("the body is longer than the limit of {} bytes", *whole_limit_));
      forbid_reuse();
      return 0;
    }
    received_.append(data, size);
    return size;
  }
  // An empty buffer takes any chunk, so a single chunk larger than kStreamBufferLimit still
  // passes; otherwise curl holds the data back until resume().
  if (!received_.empty() && received_.size() + size > kStreamBufferLimit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  received_.append(data, size);
  try_satisfy();
  return size;
}

void Transfer::mark_head_ready() {
  head_ready_ = true;
  char* effective = nullptr;
  // After followed redirects, curl's effective URL is the one the answer came from.
  if (easy_ && curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    head_.url = effective;
  else
    head_.url = request_.url;
  try_satisfy();
}

void Transfer::on_request_sent() {
  request_sent_ = true;
  const auto& timeout = core_->settings().options.read_timeout;
  if (!timeout) return;
  last_progress_ = Clock::now();
  // One timer wait is kept; progress() only moves last_progress_, and on_read_timer() waits again
  // from there instead of resetting the timer on every byte.
  if (!read_timer_waiting_) wait_read_timer(last_progress_ + *timeout);
}

void Transfer::progress() {
  if (core_->settings().options.read_timeout) last_progress_ = Clock::now();
}

void Transfer::wait_read_timer(Clock::time_point at) {
  if (!read_timer_) read_timer_.emplace(core_->strand());
  read_timer_->expires_at(at);
  read_timer_waiting_ = true;
  read_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_read_timer();
  });
}

void Transfer::on_read_timer() {
  read_timer_waiting_ = false;
  if (stage_ != Stage::Running) return;
  auto timeout = *core_->settings().options.read_timeout;
  auto now = Clock::now();
  // While the reader has not taken what arrived, the server is not the one keeping us waiting.
  if (paused_) return wait_read_timer(now + timeout);
  // Some progress came within the timeout: wait until the timeout after it. Example: timeout 30 s,
  // progress 10 s ago, so the next check is in 20 s.
  if (now - last_progress_ < timeout) return wait_read_timer(last_progress_ + timeout);
  fail_now(fmt::format("the server sent nothing for {}", format_duration(timeout)));
}

}  // namespace talvo::http::detail
