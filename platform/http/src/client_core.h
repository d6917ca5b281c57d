// The shared state of one client: its curl multi handle, driven on one strand by Asio socket waits
// and one steady timer, and the transfers it runs.
//
// Lifetimes: every running transfer holds the core (so a request in flight keeps its client
// alive), the core holds its running transfers until curl reports them done or they are stopped,
// and the Asio handlers hold the core only weakly, so the last Client handle and the last transfer
// release it. The multi handle is cleaned up first on release, while the socket table that its
// callbacks touch still stands.
#pragma once

#include "client_curl.h"

#include <talvo/error.h>
#include <talvo/http/client.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvo::http::detail {

class Transfer;

// Easy handles kept for the next requests once their transfers have ended.
inline constexpr std::size_t kIdleEasyHandles = 64;

// What every transfer of a client sets, prepared once when the client is built.
struct ClientSettings {
  ClientOptions options;
  // For a pinned key: "sha256//" and the Base64 of the hash, as curl takes the pin.
  std::string pinned_key;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Checks the options and makes the multi handle. Fails with "cannot build the HTTPS client"
  // over the reason (an unusable proxy text, or curl without a multi handle).
  static Result<std::shared_ptr<ClientCore>> build(boost::asio::any_io_executor executor, ClientOptions options);

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore();

  const Strand& strand() const noexcept { return strand_; }
  const ClientSettings& settings() const noexcept { return settings_; }

  // On the strand. Adds the transfer's easy handle to the multi handle and runs what becomes due.
  // The core keeps the transfer until curl reports it done (Transfer::finished) or stop() takes
  // it out. Fails with curl's message.
  Result<void> start(const std::shared_ptr<Transfer>& transfer);
  // On the strand. Takes a running transfer out of the multi handle without reporting it done.
  void stop(Transfer& transfer);
  // On the strand. An easy handle with curl's defaults (null when curl cannot make one), and the
  // return of one whose transfer has ended: handles are used again, which spares curl setting up
  // and tearing down its buffers for every request.
  EasyHandle take_easy();
  void give_back(EasyHandle easy);
  // On the strand, after a curl call outside the core (curl_easy_pause): runs what became due.
  void drive();
  // On the strand, after a transfer was ended by this side. curl 7.88 queues the RST_STREAM of
  // an HTTP/2 stream it abandons without sending it until the connection sends again, and the
  // server would go on answering into the void; resuming another transfer on an HTTP/2
  // connection makes curl send what it holds. (A connection that no other transfer uses is
  // closed instead: its transfers forbid its reuse.)
  void flush_reset_streams();

  // CURLOPT_OPENSOCKETFUNCTION and CURLOPT_CLOSESOCKETFUNCTION of every easy handle, with the
  // core as `clientp`: curl stores them with each connection, and the core outlives its
  // connections (they close in the multi handle's cleanup).
  static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* clientp, curl_socket_t fd);

 private:
  struct Watched;

  ClientCore(boost::asio::any_io_executor executor, ClientSettings settings);

  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* clientp, void* socketp);
  static int timer_callback(CURLM* multi, long timeout_ms, void* clientp);

  int watch(curl_socket_t fd, int what);
  void unwatch(curl_socket_t fd);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<Watched>& watched);
  void on_ready(const std::shared_ptr<Watched>& watched, int events);
  void set_timer(std::chrono::steady_clock::time_point deadline);
  void on_timer();
  void socket_action(curl_socket_t fd, int events);
  void run_curl(curl_socket_t fd, int events);
  void collect_done();
  void drive_soon();
  void drive_burst();

  ClientSettings settings_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  // When curl wants its timeout handled, if at all; the timer may be set to fire earlier and
  // then waits again (fewer cancellations than following every move of curl's deadline).
  std::optional<std::chrono::steady_clock::time_point> timer_deadline_;
  bool timer_waiting_ = false;
  // curl asked for its timeout to be handled at once: done by drive() after the current call.
  bool timeout_due_ = false;
  // A round of curl's is posted for the requests started beside others, and how many wait for it.
  bool drive_posted_ = false;
  std::size_t starts_waiting_ = 0;
  // Transfers that the last call into curl ended.
  std::size_t finished_in_round_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::vector<EasyHandle> idle_easy_;
  MultiHandle multi_;
};

}  // namespace talvo::http::detail
