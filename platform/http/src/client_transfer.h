// One request's transfer: its curl easy handle, curl's callbacks into it, and the single wait of
// the coroutine that reads it.
//
// Threads: make() runs on the caller's thread and only checks and prepares the request. Everything else
// runs on the client's strand, except wait() and abandon(), which post to it. A wait completes on
// the waiting coroutine's own executor, never inside a curl callback, and hands its result over
// by value, so the coroutine never reads the transfer's state.
#pragma once

#include "client_curl.h"

#include <talvo/error.h>
#include <talvo/http/client.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talvo::http::detail {

class ClientCore;

// What a streamed body may hold that its reader has not taken yet; the transfer pauses beyond it.
inline constexpr std::size_t kStreamBufferLimit = 64 * 1024;
// The header fields of one answer (with the interim and redirect answers before it).
inline constexpr std::size_t kHeadLimit = 256 * 1024;

enum class Want {
  Head,   // the answer's head (a streamed answer)
  Whole,  // the end of the transfer, with the whole body
  Piece,  // the next piece of a streamed body, or its end
};

struct Outcome {
  std::optional<HttpError> error;
  ResponseHead head;  // Head and Whole
  std::string data;   // Whole: the body; Piece: the piece
  bool end = false;   // Piece: the body has ended
};

// Hands an outcome to the waiting coroutine: posts its handler to the handler's own executor.
using Completion = std::move_only_function<void(Outcome)>;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Prepares the transfer of `request` on `core`'s settings, not started yet: read whole with
  // `whole_limit`, or streamed when it is empty. Fails with a Build error.
  static HttpResult<std::shared_ptr<Transfer>> make(std::shared_ptr<ClientCore> core, ClientRequest request,
                                                    std::optional<std::size_t> whole_limit);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Any thread. Waits for `want` and then calls `completion` on the strand, outside curl's
  // callbacks; the first wait starts the transfer. One wait at a time. A cancellation through
  // `slot` (the waiting handler's) aborts the transfer and completes the wait with a Cancelled
  // error.
  void wait(Want want, Completion completion, boost::asio::cancellation_slot slot);
  // Any thread. Aborts the transfer if it is still running (its reader went away).
  void abandon();
  // The error of a wait that could not begin because its coroutine was cancelled already.
  HttpError cancelled_error(Want want) const;
  // The request's URL as error texts show it.
  const std::string& display_url() const noexcept { return display_url_; }

  // Strand only, for the core.
  CURL* easy() const noexcept { return easy_.get(); }
  // curl reports the transfer done with `code`; the core has removed it from the multi handle.
  void finished(CURLcode code);
  // Makes curl send what it holds back for this transfer's HTTP/2 connection (see
  // ClientCore::flush_reset_streams); does nothing for a paused transfer or another protocol.
  void nudge();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Stage { Prepared, Running, Done };

  Transfer(std::shared_ptr<ClientCore> core, ClientRequest request, std::optional<std::size_t> whole_limit);
  Result<void> configure();
  Result<void> set_up_easy();

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* userdata);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* userdata);
  static int prereq_callback(void* clientp, char* remote_ip, char* local_ip, int remote_port, int local_port);

  std::size_t on_header(std::string_view line);
  std::size_t on_write(const char* data, std::size_t size);
  void on_request_sent();
  void mark_head_ready();

  void begin_wait(Want want, Completion completion);
  void start();
  void cancel();
  void fail_now(std::string reason);
  void abort_running();
  void forbid_reuse();
  void end_here();
  void release_handles();
  void resume();
  void try_satisfy();
  void deliver(Outcome outcome);
  HttpError failure_for(Want want) const;

  void progress();
  void wait_read_timer(Clock::time_point at);
  void on_read_timer();

  std::shared_ptr<ClientCore> core_;
  ClientRequest request_;
  const std::string display_url_;
  const std::optional<std::size_t> whole_limit_;
  UrlHandle url_;
  EasyHandle easy_;
  SlistHandle header_list_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Strand only from here on.
  Stage stage_ = Stage::Prepared;
  bool request_sent_ = false;  // a connection stood and the request was being sent
  bool head_ready_ = false;
  bool paused_ = false;
  bool cancelled_ = false;
  std::size_t head_bytes_ = 0;
  ResponseHead head_;
  std::string received_;  // the whole body, or what the reader has not taken yet
  std::optional<Error> failure_;
  Want want_ = Want::Head;
  Completion waiter_;
  std::optional<boost::asio::steady_timer> read_timer_;
  std::optional<boost::asio::steady_timer> total_timer_;
  Clock::time_point last_progress_{};
  bool read_timer_waiting_ = false;
  bool aborted_ = false;  // ended by this side: its connection is not reused
};

}  // namespace talvo::http::detail
