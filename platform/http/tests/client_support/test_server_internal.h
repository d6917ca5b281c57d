// What the test server's listener hands its HTTP/1.1 and HTTP/2 connections: a byte stream over
// TCP or TLS. Everything runs on the server's single thread.
#pragma once

#include "test_server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>

namespace talvo::http::testing::detail {

class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Some bytes, or 0 at the end or on any error.
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) = 0;
  // False on any error.
  virtual boost::asio::awaitable<bool> write_all(boost::asio::const_buffer buffer) = 0;
  // Closes the connection at once; waiting reads and writes end.
  virtual void close() = 0;
};

boost::asio::awaitable<void> serve_http1(ServerStream& stream, const Handler& handler);
boost::asio::awaitable<void> serve_http2(ServerStream& stream, const Handler& handler);

}  // namespace talvo::http::testing::detail
