// What the listener and its connections share: the handler, the options, and the register of
// open connections that the graceful shutdown walks.
#pragma once

#include <talvo/http/server.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <unordered_set>

namespace talvo::http::detail {

// One open connection as the register sees it.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // The connection's strand; begin_shutdown() runs only there.
  virtual boost::asio::any_io_executor executor() = 0;
  // Starts the graceful close: an idle connection closes at once, a busy one after its requests.
  virtual void begin_shutdown() = 0;
};

}  // namespace talvo::http::detail

namespace talvo::http {

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(boost::asio::ip::tcp::acceptor listener, Handler handler_, ServerOptions options_);

  const Handler handler;
  const ServerOptions options;
  const boost::asio::any_io_executor io;
  const boost::asio::ip::tcp::endpoint endpoint;

  // The acceptor and its timer are touched only on accept_strand.
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand;
  // The accept loop's sleep: the back-off after an accept error, or the wait for a free slot
  // at max_connections. Cancelled to wake it early.
  boost::asio::steady_timer accept_timer;

  mutable std::mutex mutex;  // guards the three below
  bool stopping = false;
  std::unordered_set<std::shared_ptr<detail::ConnectionBase>> connections;
  // Given once the register empties during the shutdown; serve() waits for it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> all_closed;

  bool is_stopping() const;
  std::size_t connection_count() const;
  // Enters a new connection; returns whether the shutdown has begun (the caller then starts the
  // connection's close at once).
  bool add(const std::shared_ptr<detail::ConnectionBase>& connection);
  void remove(const std::shared_ptr<detail::ConnectionBase>& connection);
};

}  // namespace talvo::http
