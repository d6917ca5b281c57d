#include "connect_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <thread>

namespace talvo::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
// Completions yield (error, values...) tuples instead of throwing, so each step checks its own
// error code.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// A CONNECT head longer than 16 KiB makes async_read_until fail, and the client is dropped.
constexpr std::size_t kHeadLimit = 16 * 1024;

// Copies until a read or write fails, end of stream included, then half-closes `to` for sending so
// its peer sees end of stream while the other direction keeps flowing.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer;
  while (true) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), tuple_awaitable);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ConnectProxy::State {
  explicit State(Mode proxy_mode) : mode(proxy_mode) {}
  Mode mode;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
};

std::unique_ptr<ConnectProxy> ConnectProxy::start(Mode mode) {
  std::unique_ptr<ConnectProxy> proxy(new ConnectProxy(mode));
  State& state = *proxy->state_;
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state.acceptor.open(local.protocol());
  state.acceptor.bind(local);
  state.acceptor.listen();
  state.port = state.acceptor.local_endpoint().port();
  // The coroutines keep this raw pointer; the destructor stops and joins the io_context thread
  // before the proxy is freed.
  ConnectProxy* self = proxy.get();
  asio::co_spawn(
      state.io,
      [self]() -> asio::awaitable<void> {
        State& state = *self->state_;
        while (true) {
          auto [ec, client] = co_await state.acceptor.async_accept(tuple_awaitable);
          if (ec) co_return;
          asio::co_spawn(
              state.io,
              [self, client = std::move(client)]() mutable -> asio::awaitable<void> {
                std::string head;
                auto [read_error, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(head, kHeadLimit),
                                                                       "\r\n\r\n", tuple_awaitable);
                if (read_error || !head.starts_with("CONNECT ")) co_return;
                std::string target = head.substr(8, head.find(' ', 8) - 8);
                ++self->connects_;
                {
                  std::lock_guard lock(self->mutex_);
                  self->last_target_ = target;
                }
                std::size_t colon = target.rfind(':');
                bool loopback = colon != std::string::npos && target.substr(0, colon) == "127.0.0.1";
                if (self->state_->mode == Mode::Refuse || !loopback) {
                  co_await asio::async_write(
                      client, asio::buffer(std::string_view("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")),
                      tuple_awaitable);
                  co_return;
                }
                tcp::socket upstream(self->state_->io);
                tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
                auto [connect_error] = co_await upstream.async_connect(endpoint, tuple_awaitable);
                if (connect_error) {
                  co_await asio::async_write(
                      client, asio::buffer(std::string_view("HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n")),
                      tuple_awaitable);
                  co_return;
                }
                co_await asio::async_write(
                    client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                    tuple_awaitable);
                using namespace asio::experimental::awaitable_operators;
                // Both pumps run at once and this waits for both, so the tunnel ends only after
                // each side has reached end of stream or an error.
                co_await (pump(client, upstream) && pump(upstream, client));
              },
              asio::detached);
        }
      },
      asio::detached);
  // `state` lives in the heap object that `proxy` owns, so the reference stays valid after `proxy`
  // is returned.
  state.thread = std::thread([&state] { state.io.run(); });
  return proxy;
}

ConnectProxy::ConnectProxy(Mode mode) : state_(std::make_unique<State>(mode)) {}

ConnectProxy::~ConnectProxy() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t ConnectProxy::port() const { return state_->port; }

std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string ConnectProxy::last_target() const {
  std::lock_guard lock(mutex_);
  return last_target_;
}

}  // namespace talvo::http::testing
