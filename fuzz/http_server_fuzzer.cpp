// The HTTP server's front end fed arbitrary bytes as one connection's input: a server on
// 127.0.0.1 runs for the whole fuzzing run, and every input is sent on a connection of its own
// (as is for HTTP/1.1, or after the HTTP/2 preface and an empty SETTINGS frame when its first
// byte is odd), the client's side half-closed, and the answer read until the server closes.
// Nothing may crash, leak or hang; the handler reads bodies and streams answers, so both
// directions of both protocols are exercised.
#include <talvo/http/server.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace talvo::http;

asio::awaitable<void> handle(Request& request, Responder& responder) {
  auto body = co_await request.read_body(64 * 1024);
  if (request.path() == "/stream") {
    Fields fields{{"content-type", "text/event-stream"}};
    auto started = co_await responder.start(200, std::move(fields));
    for (int i = 0; started && i < 3; ++i) {
      auto written = co_await responder.write("data: piece\n\n");
      if (!written) break;
    }
    co_return;
  }
  Response answer{body ? 200u : 400u, {{"content-type", "text/plain"}}, body ? *body : body.error().message};
  co_await responder.send(std::move(answer));
}

class FuzzServer {
 public:
  FuzzServer() : work_(asio::make_work_guard(io_)) {
    ServerOptions options;
    options.header_timeout = std::chrono::milliseconds(500);
    options.idle_timeout = std::chrono::milliseconds(500);
    options.body_timeout = std::chrono::milliseconds(500);
    options.write_timeout = std::chrono::milliseconds(500);
    auto listener = listen_on(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!listener) std::abort();
    auto server = Server::create(std::move(*listener), handle, options);
    if (!server) std::abort();
    server_ = *server;
    port_ = server_->local_endpoint().port();
    asio::co_spawn(
        io_, [server = server_]() -> asio::awaitable<void> { co_await server->serve(); }, asio::detached);
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread threads_[2];
};

void exchange(std::uint16_t port, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Sending and reading by turns, so that neither side's buffers fill up.
    char buffer[16 * 1024];
    bool open = true;
    while (open && !input.empty()) {
      auto n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) open = ::recv(fd, buffer, sizeof buffer, 0) > 0;
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;  // the server's own time-outs end every connection sooner
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzServer* server = new FuzzServer;  // lives for the whole run
  if (size == 0) return 0;
  std::string input;
  if (data[0] & 1) {
    input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    input += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  }
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  exchange(server->port(), input);
  return 0;
}
