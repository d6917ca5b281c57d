// HTTP/1.1 connections, which hand over to HTTP/2 when the client opens with its preface.
#pragma once

#include "server_state.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace talvo::http::detail {

// Serves an accepted connection on its socket's strand until it closes, entered in the
// register of `state` for that time.
void start_connection(const std::shared_ptr<Server::State>& state, boost::asio::ip::tcp::socket socket);

}  // namespace talvo::http::detail
