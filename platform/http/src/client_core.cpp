#include "client_core.h"

#include "client_transfer.h"

#include <talvo/http/url.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <openssl/evp.h>

#include <mutex>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace talvo::http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A socket of curl's that Asio watches. The descriptor stays curl's: Asio lets go of it without
// closing it before curl closes it. On POSIX Asio watches curl's descriptor itself and releases
// it. On Windows Asio cannot release a socket (that needs a completion-port detach that Windows
// before 8.1 and wine lack, and a failed release left the handle to Asio's destructor, which then
// closed whatever socket had been given the same handle value since), so Asio watches a duplicate
// handle of the same socket and closes just that one.
struct ClientCore::Watched {
  Watched(const Strand& strand, curl_socket_t descriptor) : socket(strand), fd(descriptor) {}
  ~Watched() { release(); }

  // Gives Asio its handle of the socket; false when it cannot watch it.
  bool assign(const asio::ip::tcp& protocol) {
    boost::system::error_code ec;
#ifdef _WIN32
    SOCKET own = duplicate_socket(fd);
    if (own == INVALID_SOCKET) return false;
    socket.assign(protocol, own, ec);
    if (ec) closesocket(own);
#else
    socket.assign(protocol, fd, ec);
#endif
    return !ec;
  }

  void release() {
    removed = true;
    boost::system::error_code ignored;
    if (!socket.is_open()) return;
#ifdef _WIN32
    // Closing a duplicate leaves the socket open, and with it the waits begun on this handle:
    // they are cancelled first.
    socket.cancel(ignored);
    socket.close(ignored);
#else
    socket.release(ignored);
#endif
  }

  asio::ip::tcp::socket socket;
  curl_socket_t fd;
  int wanted = CURL_POLL_NONE;
  bool reading = false;
  bool writing = false;
  // A connection's socket that curl opened through us: it stays registered until curl closes it.
  bool kept = false;
  // curl no longer uses the descriptor: waits still queued must not touch it.
  bool removed = false;

 private:
#ifdef _WIN32
  // A second handle of `original`'s socket, in this process, for overlapped use.
  static SOCKET duplicate_socket(SOCKET original) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(original, GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
    return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
  }
#endif
};

namespace {

// Curl's pin form: "sha256//" and the Base64 of the hash.
std::string pin_text(const PinnedServerKey& pin) {
  unsigned char encoded[4 * ((sizeof pin.spki_sha256 + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, pin.spki_sha256.data(), static_cast<int>(pin.spki_sha256.size()));
  return "sha256//" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

int close_descriptor(curl_socket_t fd) {
#ifdef _WIN32
  return closesocket(fd);
#else
  return close(fd);
#endif
}

// Whether the kernel holds back partial segments of `fd` (false where it cannot).
bool set_cork(curl_socket_t fd, bool on) {
#ifdef TCP_CORK
  int value = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
#else
  (void)fd;
  (void)on;
  return false;
#endif
}

Error build_error(std::string reason) { return Error(std::move(reason)).context("cannot build the HTTPS client"); }

}  // namespace

Result<std::shared_ptr<ClientCore>> ClientCore::build(asio::any_io_executor executor, ClientOptions options) {
  init_curl_once();
  ClientSettings settings;
  if (options.proxy) {
    if (auto usable = check_proxy_url(*options.proxy); !usable)
      return talvo::unexpected(
          usable.error().context("the proxy setting is not usable").context("cannot build the HTTPS client"));
  }
  for (const auto& [limit, name] : {std::pair{options.connect_timeout, "connect"},
                                    std::pair{options.read_timeout, "read"}, std::pair{options.total_timeout, "total"}})
    if (limit && limit->count() <= 0)
      return talvo::unexpected(build_error(fmt::format("the {} time-out must be positive", name)));
  if (const auto* pin = std::get_if<PinnedServerKey>(&options.trust)) settings.pinned_key = pin_text(*pin);
  settings.options = std::move(options);
  std::shared_ptr<ClientCore> core(new ClientCore(std::move(executor), std::move(settings)));
  if (!core->multi_) return talvo::unexpected(build_error("curl cannot make a multi handle"));
  return core;
}

ClientCore::ClientCore(asio::any_io_executor executor, ClientSettings settings)
    : settings_(std::move(settings)),
      strand_(asio::make_strand(std::move(executor))),
      timer_(strand_),
      multi_(curl_multi_init()) {
  if (!multi_) return;
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &ClientCore::socket_callback);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &ClientCore::timer_callback);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

ClientCore::~ClientCore() {
  // Closes the pooled connections through the callbacks below, while the socket table stands.
  multi_.reset();
  for (auto& [fd, watched] : sockets_) watched->release();
}

EasyHandle ClientCore::take_easy() {
  if (idle_easy_.empty()) return EasyHandle(curl_easy_init());
  EasyHandle easy = std::move(idle_easy_.back());
  idle_easy_.pop_back();
  return easy;
}

void ClientCore::give_back(EasyHandle easy) {
  if (!easy || idle_easy_.size() >= kIdleEasyHandles) return;
  curl_easy_reset(easy.get());
  idle_easy_.push_back(std::move(easy));
}

Result<void> ClientCore::start(const std::shared_ptr<Transfer>& transfer) {
  CURLMcode code = curl_multi_add_handle(multi_.get(), transfer->easy());
  if (code != CURLM_OK) return fail(curl_multi_strerror(code));
  // A request on its own begins at once. Beside others, or after a round that ended several
  // transfers, it most likely belongs to a burst (the coroutines woken by one read of answers
  // each sending their next request): the burst begins in one round of curl's after the
  // strand's turn, its requests leaving in one TCP segment.
  bool alone = running_.empty() && finished_in_round_ < 2;
  running_.emplace(transfer->easy(), transfer);
  if (alone) {
    drive();
  } else {
    ++starts_waiting_;
    drive_soon();
  }
  return {};
}

void ClientCore::drive_soon() {
  if (drive_posted_) return;
  drive_posted_ = true;
  // Posted behind the strand rather than on it: the coroutines woken with this one start their
  // requests in place on the strand (see Transfer::wait) before the round, not after it.
  asio::post(strand_.get_inner_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock())
      asio::dispatch(self->strand_, [weak] {
        if (auto core = weak.lock()) core->drive_burst();
      });
  });
}

void ClientCore::drive_burst() {
  drive_posted_ = false;
  std::size_t starts = std::exchange(starts_waiting_, 0);
  // curl writes each request in a TLS record and a send of its own. When the burst outnumbers
  // the connections (HTTP/2 streams sharing them), the connections are corked for the round:
  // the kernel sends the requests together when it is over, and the server reads them in one
  // go instead of waking for each.
  std::vector<std::shared_ptr<Watched>> connections;
  for (const auto& [fd, watched] : sockets_)
    if (watched->kept) connections.push_back(watched);
  if (starts < 2 || connections.size() >= starts) return drive();
  std::erase_if(connections, [](const auto& watched) { return !set_cork(watched->fd, true); });
  drive();
  for (const auto& watched : connections)
    if (!watched->removed) set_cork(watched->fd, false);
}

void ClientCore::stop(Transfer& transfer) {
  auto found = running_.find(transfer.easy());
  if (found == running_.end()) return;
  // Keeps the transfer alive until curl has let go of its easy handle.
  std::shared_ptr<Transfer> keep = std::move(found->second);
  running_.erase(found);
  curl_multi_remove_handle(multi_.get(), transfer.easy());
  flush_reset_streams();
  drive();
}

void ClientCore::flush_reset_streams() {
  // Copies first: a nudge may hand data over, which may not end a transfer but must not meet a
  // table that changes under it.
  std::vector<std::shared_ptr<Transfer>> running;
  running.reserve(running_.size());
  for (const auto& [easy, transfer] : running_) running.push_back(transfer);
  for (const auto& transfer : running) transfer->nudge();
}

void ClientCore::drive() {
  // curl asks for "at once" from inside its own calls; a bounded number of rounds here, and a
  // posted round after them, so that a transfer that keeps asking cannot hold the strand.
  for (int round = 0; round < 8; ++round) {
    while (timeout_due_) {
      timeout_due_ = false;
      run_curl(CURL_SOCKET_TIMEOUT, 0);
    }
    collect_done();
    if (!timeout_due_) return;
  }
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drive();
  });
}

void ClientCore::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto found = running_.find(message->easy_handle);
    if (found == running_.end()) continue;
    std::shared_ptr<Transfer> transfer = std::move(found->second);
    running_.erase(found);
    CURLcode result = message->data.result;
    curl_multi_remove_handle(multi_.get(), transfer->easy());
    ++finished_in_round_;
    transfer->finished(result);
  }
}

void ClientCore::socket_action(curl_socket_t fd, int events) {
  run_curl(fd, events);
  drive();
}

void ClientCore::run_curl(curl_socket_t fd, int events) {
  finished_in_round_ = 0;
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, events, &running);
}

int ClientCore::socket_callback(CURL*, curl_socket_t fd, int what, void* clientp, void*) {
  auto* self = static_cast<ClientCore*>(clientp);
  if (what == CURL_POLL_REMOVE) {
    self->unwatch(fd);
    return 0;
  }
  return self->watch(fd, what);
}

curl_socket_t ClientCore::open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<ClientCore*>(clientp);
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD || address->socktype != SOCK_STREAM) return fd;
  auto watched = std::make_shared<Watched>(self->strand_, fd);
  watched->kept = true;
  if (!watched->assign(address->family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4())) {
    watched->removed = true;
    close_descriptor(fd);
    return CURL_SOCKET_BAD;
  }
  self->sockets_[fd] = std::move(watched);
  return fd;
}

int ClientCore::watch(curl_socket_t fd, int what) {
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) {
    // A descriptor curl made without us (its resolver's wake-up pair): watched until removed.
    auto watched = std::make_shared<Watched>(strand_, fd);
    if (!watched->assign(asio::ip::tcp::v4())) {
      // Asio cannot watch it: curl fails the transfers that use the multi handle, which is
      // better than waiting on a socket nobody watches.
      watched->removed = true;
      return -1;
    }
    found = sockets_.emplace(fd, std::move(watched)).first;
  }
  found->second->wanted = what;
  arm(found->second);
  return 0;
}

void ClientCore::unwatch(curl_socket_t fd) {
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  if (!found->second->kept) return forget(fd);
  // A connection's socket stays registered while the connection is open, since curl drops and
  // takes it up again often; a wait still running finds it unwanted and is let go.
  found->second->wanted = CURL_POLL_NONE;
}

void ClientCore::forget(curl_socket_t fd) {
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  found->second->release();
  sockets_.erase(found);
}

int ClientCore::close_socket(void* clientp, curl_socket_t fd) {
  static_cast<ClientCore*>(clientp)->forget(fd);
  return close_descriptor(fd);
}

void ClientCore::arm(const std::shared_ptr<Watched>& watched) {
  if ((watched->wanted & CURL_POLL_IN) && !watched->reading) {
    watched->reading = true;
    watched->socket.async_wait(asio::socket_base::wait_read,
                               [weak = weak_from_this(), watched](const boost::system::error_code& ec) {
                                 watched->reading = false;
                                 if (watched->removed || ec == asio::error::operation_aborted) return;
                                 if (auto self = weak.lock())
                                   self->on_ready(watched, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                               });
  }
  if ((watched->wanted & CURL_POLL_OUT) && !watched->writing) {
    watched->writing = true;
    watched->socket.async_wait(asio::socket_base::wait_write,
                               [weak = weak_from_this(), watched](const boost::system::error_code& ec) {
                                 watched->writing = false;
                                 if (watched->removed || ec == asio::error::operation_aborted) return;
                                 if (auto self = weak.lock())
                                   self->on_ready(watched, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                               });
  }
}

void ClientCore::on_ready(const std::shared_ptr<Watched>& watched, int events) {
  // A wait left over from before curl changed its mind is not reported.
  bool wanted = (events == CURL_CSELECT_IN && (watched->wanted & CURL_POLL_IN)) ||
                (events == CURL_CSELECT_OUT && (watched->wanted & CURL_POLL_OUT)) || events == CURL_CSELECT_ERR;
  if (wanted) socket_action(watched->fd, events);
  if (!watched->removed) arm(watched);
}

int ClientCore::timer_callback(CURLM*, long timeout_ms, void* clientp) {
  auto* self = static_cast<ClientCore*>(clientp);
  if (timeout_ms < 0) {
    self->timer_deadline_.reset();
  } else if (timeout_ms == 0) {
    self->timeout_due_ = true;
  } else {
    self->set_timer(Clock::now() + std::chrono::milliseconds(timeout_ms));
  }
  return 0;
}

void ClientCore::set_timer(Clock::time_point deadline) {
  timer_deadline_ = deadline;
  if (timer_waiting_ && timer_.expiry() <= deadline) return;  // it fires first and waits again
  timer_.expires_at(deadline);
  timer_waiting_ = true;
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // replaced by a newer wait
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ClientCore::on_timer() {
  timer_waiting_ = false;
  if (!timer_deadline_) return;
  if (Clock::now() < *timer_deadline_) {
    set_timer(*timer_deadline_);
    return;
  }
  timer_deadline_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

}  // namespace talvo::http::detail
