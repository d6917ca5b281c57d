// The serve task: the local API on the bound listener until the shutdown watch changes.
#pragma once

#include "base/signals.h"

#include <talvo/http/server.h>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace talvo::clientd {

// Completes after the first change of `shutdown` (or the loss of its sender), then starts the
// server's graceful shutdown: no new connections, GOAWAY on HTTP/2, `connection: close` on the
// next HTTP/1.1 answers, idle connections closed at once. Releases its receiver then.
boost::asio::awaitable<void> graceful_shutdown_signal(ShutdownReceiver shutdown, std::shared_ptr<http::Server> server);

// Serves until the shutdown and then until the last open connection has ended: requests in
// progress run to their end. Writes no log line of its own.
boost::asio::awaitable<void> serve_task(std::shared_ptr<http::Server> server, ShutdownReceiver shutdown);

}  // namespace talvo::clientd
