/*
 * Runs an HTTP server over a listening socket that the caller opens (for example with listen_on)
 * and passes to Server::create. serve() runs accept_loop on its own strand, which gives each
 * accepted socket a fresh strand and passes it to start_connection. serve() then waits on the
 * all_closed channel until no connection is left. Server::State is shared by the loop, every
 * connection and the Server. Its mutex guards the stopping flag and the connection set, which the
 * accept strand, the connection strands and the thread calling shutdown all touch.
 */
#include <talvo/http/server.h>

#include "server_http1.h"
#include "server_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace talvo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

tcp::endpoint bound_endpoint(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto endpoint = acceptor.local_endpoint(ec);
  // An error gives a default endpoint instead of failing the state's construction.
  return ec ? tcp::endpoint{} : endpoint;
}

// Accepts until the shutdown. An accept error (a full descriptor table, no buffers) waits
// accept_retry_delay and goes on; at max_connections the loop sleeps until a connection closes.
asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
  const auto& options = state->options;
  while (!state->is_stopping()) {
    if (state->connection_count() >= options.max_connections) {
      // The timer never expires and is woken only by cancellation, which remove() posts when a
      // connection closes while the server was full, and shutdown() posts on stopping.
      state->accept_timer.expires_at(std::chrono::steady_clock::time_point::max());
      co_await state->accept_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ec, socket] =
        co_await state->acceptor.async_accept(asio::make_strand(state->io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // shutdown closes the acceptor, which ends a pending accept with an error; that error ends
      // the loop rather than starting a retry.
      if (state->is_stopping()) break;
      state->accept_timer.expires_after(options.accept_retry_delay);
      co_await state->accept_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    detail::start_connection(state, std::move(socket));
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

}  // namespace

Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(fmt::format("cannot open a listening socket for {}: {}", endpoint_text(endpoint), ec.message()));
#ifndef _WIN32
  // On POSIX this only allows a restart while old connections linger in TIME_WAIT; on Windows
  // the same option would let another process take the port, so it stays off there.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return fail(fmt::format("cannot bind {}: {}", endpoint_text(endpoint), ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("cannot listen on {}: {}", endpoint_text(endpoint), ec.message()));
  return acceptor;
}

// ---- Server::State

Server::State::State(tcp::acceptor listener, Handler handler_, ServerOptions options_)
    : handler(std::move(handler_)),
      options(options_),
      io(listener.get_executor()),
      endpoint(bound_endpoint(listener)),
      acceptor(std::move(listener)),
      accept_strand(asio::make_strand(io)),
      accept_timer(accept_strand),
      all_closed(io, 1) {}

bool Server::State::is_stopping() const {
  std::lock_guard lock(mutex);
  return stopping;
}

std::size_t Server::State::connection_count() const {
  std::lock_guard lock(mutex);
  return connections.size();
}

bool Server::State::add(const std::shared_ptr<detail::ConnectionBase>& connection) {
  std::lock_guard lock(mutex);
  // Returns the stopping flag read under the same lock as the insert, so a connection added after
  // shutdown took its snapshot is still shut down by its caller.
  connections.insert(connection);
  return stopping;
}

void Server::State::remove(const std::shared_ptr<detail::ConnectionBase>& connection) {
  bool wake_accept = false;
  {
    std::lock_guard lock(mutex);
    // Measured before the erase: a count at or above max_connections means the accept loop may be
    // sleeping. With a maximum of 100, the 100th connection closing gives 100 >= 100 and wakes it.
    wake_accept = connections.size() >= options.max_connections;
    connections.erase(connection);
    // all_closed holds one message and try_send never blocks, so a second send while one is
    // pending is dropped; serve() rechecks the count after each receive.
    if (stopping && connections.empty()) all_closed.try_send(boost::system::error_code{});
  }
  // The timer belongs to the accept strand, so its cancellation is posted there rather than done
  // on the connection's strand.
  if (wake_accept) asio::post(accept_strand, [self = shared_from_this()] { self->accept_timer.cancel(); });
}

// ---- Server

Result<std::shared_ptr<Server>> Server::create(tcp::acceptor listener, Handler handler, ServerOptions options) {
  if (!listener.is_open()) return fail("the server needs an open, listening socket");
  if (!handler) return fail("the server needs a handler");
  constexpr auto kZero = std::chrono::steady_clock::duration::zero();
  // A zero limit is refused here; a max_connections of zero, for one, would leave the accept loop
  // sleeping forever.
  if (options.max_header_bytes == 0 || options.max_header_count == 0 || options.max_concurrent_streams == 0 ||
      options.max_connections == 0 || options.header_timeout <= kZero || options.idle_timeout <= kZero ||
      options.body_timeout <= kZero || options.write_timeout <= kZero)
    return fail("every server limit and time-out must be above zero");
  auto state = std::make_shared<State>(std::move(listener), std::move(handler), options);
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { shutdown(); }

tcp::endpoint Server::local_endpoint() const { return state_->endpoint; }

std::size_t Server::open_connections() const { return state_->connection_count(); }

asio::awaitable<void> Server::serve() {
  auto state = state_;
  // Returns only once accept_loop has ended, which needs shutdown(); the loop below then waits for
  // the open connections to close.
  co_await asio::co_spawn(state->accept_strand, accept_loop(state), asio::use_awaitable);
  for (;;) {
    if (state->connection_count() == 0) break;
    co_await state->all_closed.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void Server::shutdown() {
  std::vector<std::shared_ptr<detail::ConnectionBase>> open;
  {
    std::lock_guard lock(state_->mutex);
    // A second call, such as the destructor's after an explicit shutdown, finds stopping set and
    // returns.
    if (state_->stopping) return;
    state_->stopping = true;
    // The set is copied under the lock and begin_shutdown is posted outside it, since remove()
    // takes the same mutex from the connection strands.
    open.assign(state_->connections.begin(), state_->connections.end());
  }
  // The acceptor and accept_timer are used by the accept loop on accept_strand, so closing them is
  // posted there too.
  asio::post(state_->accept_strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->accept_timer.cancel();
  });
  for (auto& connection : open) asio::post(connection->executor(), [connection] { connection->begin_shutdown(); });
}

}  // namespace talvo::http
