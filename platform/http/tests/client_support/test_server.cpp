#include "test_server.h"

#include "test_server_internal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace talvo::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The content-length field keeps HTTP/1.1 from going chunked; an empty body skips the write, so
// only the head and the finish go out.
asio::awaitable<void> Responder::respond(int status, Fields fields, std::string body) {
  fields.push_back({"content-length", std::to_string(body.size())});
  co_await head(status, std::move(fields));
  if (!body.empty()) co_await write(std::move(body));
  co_await finish();
}

namespace {

class PlainStream final : public detail::ServerStream {
 public:
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}
  // Errors come back as values: a read of 0 bytes or a false write means the connection is over,
  // which the HTTP code treats as end of input.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, use_tuple);
    co_return ec ? 0 : n;
  }
  asio::awaitable<bool> write_all(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(socket_, buffer, use_tuple);
    co_return !ec;
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

class TlsStream final : public detail::ServerStream {
 public:
  explicit TlsStream(asio::ssl::stream<tcp::socket> stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, use_tuple);
    co_return ec ? 0 : n;
  }
  asio::awaitable<bool> write_all(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffer, use_tuple);
    co_return !ec;
  }
  void close() override {
    boost::system::error_code ignored;
    // Closes the TCP socket directly, with no TLS close_notify sent first.
    stream_.lowest_layer().close(ignored);
  }

 private:
  asio::ssl::stream<tcp::socket> stream_;
};

// ALPN: "h2" when the client offers it and the server may speak it, else "http/1.1".
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void* arg) {
  bool h2_allowed = *static_cast<Alpn*>(arg) == Alpn::H2AndHttp11;
  const unsigned char* chosen = nullptr;
  // The client's list holds length-prefixed names: for a list of "h2" then "http/1.1", the loop
  // visits "h2" at offset 0 and "http/1.1" at offset 3.
  for (unsigned int i = 0; i < in_length; i += 1 + in[i]) {
    std::string_view name(reinterpret_cast<const char*>(in + i + 1), in[i]);
    if (name == "h2" && h2_allowed) {
      chosen = in + i;
      break;
    }
    // When allowed, h2 wins wherever it sits in the list; otherwise the first http/1.1 offer is
    // taken, and a client offering neither fails the handshake with a fatal alert.
    if (name == "http/1.1" && chosen == nullptr) chosen = in + i;
  }
  if (chosen == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen + 1;
  *out_length = *chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct TestServer::State {
  Handler handler;
  Alpn alpn = Alpn::H2AndHttp11;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  void listen() {
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      ++counters->accepted;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    ++counters->open;
    // Decrements `open` on every way out of serve, including when the coroutine frame is destroyed
    // before it finishes.
    struct Closed {
      Counters& counters;
      ~Closed() { --counters.open; }
    } closed{*counters};
    // Turns off Nagle's algorithm so small heads and chunks go out without delay.
    socket.set_option(tcp::no_delay(true));
    if (!tls) {
      PlainStream stream(std::move(socket));
      co_await detail::serve_http1(stream, handler);
      co_return;
    }
    asio::ssl::stream<tcp::socket> secured(std::move(socket), *tls);
    auto [ec] = co_await secured.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
      ++counters->handshakes_failed;
      co_return;
    }
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(secured.native_handle(), &protocol, &protocol_length);
    // With no protocol negotiated the length is 0, so the connection falls back to HTTP/1.1.
    bool h2 = std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) == "h2";
    TlsStream stream(std::move(secured));
    if (h2)
      co_await detail::serve_http2(stream, handler);
    else
      co_await detail::serve_http1(stream, handler);
  }
};

std::unique_ptr<TestServer> TestServer::start_tls(Handler handler, TlsIdentity identity, Alpn alpn) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->alpn = alpn;
  state->tls.emplace(asio::ssl::context::tls_server);
  // Leaves only TLS 1.2 and later enabled.
  state->tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
  state->tls->use_certificate_chain(asio::buffer(identity.certificate_chain_pem));
  state->tls->use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  // OpenSSL keeps this pointer to `alpn`; State sits on the heap and holds the context as a
  // member, so the pointer stays valid while the context lives.
  SSL_CTX_set_alpn_select_cb(state->tls->native_handle(), &select_protocol, &state->alpn);
  state->listen();
  return std::unique_ptr<TestServer>(new TestServer(std::move(state)));
}

std::unique_ptr<TestServer> TestServer::start_plain(Handler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->listen();
  return std::unique_ptr<TestServer>(new TestServer(std::move(state)));
}

// counters_ is copied from state before state is moved into state_.
TestServer::TestServer(std::unique_ptr<State> state) : counters_(state->counters), state_(std::move(state)) {}

TestServer::~TestServer() {
  // Stopping and joining before state_ is destroyed keeps coroutines from running against a freed
  // State.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t TestServer::port() const { return state_->port; }

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", state_->port, path);
}

}  // namespace talvo::http::testing
