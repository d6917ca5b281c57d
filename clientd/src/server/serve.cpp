#include "server/serve.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace talvo::clientd {

boost::asio::awaitable<void> graceful_shutdown_signal(ShutdownReceiver shutdown, std::shared_ptr<http::Server> server) {
  {
    const ShutdownReceiver receiver = std::move(shutdown);
    co_await receiver.changed();
  }
  server->shutdown();
}

boost::asio::awaitable<void> serve_task(std::shared_ptr<http::Server> server, ShutdownReceiver shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both run to their end: serve() completes only after the signal has started the shutdown.
  co_await (server->serve() && graceful_shutdown_signal(std::move(shutdown), server));
}

}  // namespace talvo::clientd
