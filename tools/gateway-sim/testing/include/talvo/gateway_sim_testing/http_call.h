// A blocking HTTP/1.1 client for tests that talk to the simulator: one request on a connection
// of its own, every wait under one deadline, and a broken or endless answer given back as far
// as it came.
#pragma once

#include <talvo/http/fields.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::gateway_sim_testing {

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  http::Fields headers{};
  std::string body{};
};

struct HttpAnswer {
  unsigned status = 0;  // 0 when no head arrived
  http::Fields headers;
  std::string body;            // as far as it was read, and kept (CallLimits::keep_body)
  std::size_t body_bytes = 0;  // body bytes read, kept or not
  bool complete = false;       // the whole answer arrived
  std::string error;           // why not, when it did not: the connection broke, the deadline passed, ...

  std::optional<std::string_view> header(std::string_view name) const { return http::find_field(headers, name); }
};

struct CallLimits {
  std::chrono::milliseconds deadline{10'000};  // for the whole exchange
  // Body bytes read at most: reading stops (and the connection closes) once the body reaches it.
  std::size_t max_body = 64 * 1024 * 1024;
  // Body bytes kept at most: beyond it the body is counted and dropped, so that a test can read a
  // long answer without holding it.
  std::size_t keep_body = SIZE_MAX;
};

HttpAnswer call(const boost::asio::ip::tcp::endpoint& server, const HttpCall& request, CallLimits limits = {});

// The same exchange as a coroutine on the caller's executor, for tests that keep many open at once.
boost::asio::awaitable<HttpAnswer> call_async(boost::asio::ip::tcp::endpoint server, HttpCall request,
                                              CallLimits limits = {});

}  // namespace talvo::gateway_sim_testing
