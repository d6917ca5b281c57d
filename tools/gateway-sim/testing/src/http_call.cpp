/*
 * Sends one request per call over a fresh TCP connection and reads the answer piece by piece, so
 * that a test sees how far a broken, stalled or endless answer got. call_async does the work on
 * whatever executor it runs on, and call wraps it in a private io_context and blocks until it
 * finishes. beast_request builds the request. take_head copies the status and fields once the head
 * is parsed. After every read, take_body drains the parser's body into HttpAnswer, counting every
 * byte but keeping at most CallLimits::keep_body of them.
 */
#include <talvo/gateway_sim_testing/http_call.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace talvo::gateway_sim_testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bhttp::request<bhttp::string_body> beast_request(const HttpCall& call, const asio::ip::tcp::endpoint& server) {
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(call.method), call.target, 11);
  request.set(bhttp::field::host, server.address().to_string() + ":" + std::to_string(server.port()));
  for (const auto& field : call.headers) request.insert(field.name, field.value);
  request.body() = call.body;
  // A GET with no body gets no Content-Length; any other request has its length header set from
  // the body.
  if (call.method != "GET" || !call.body.empty()) request.prepare_payload();
  return request;
}

void take_head(const bhttp::response<bhttp::string_body>& response, HttpAnswer& answer) {
  answer.status = response.result_int();
  answer.headers.clear();
  for (const auto& field : response)
    answer.headers.push_back({std::string(field.name_string()), std::string(field.value())});
}

// Moves the body read so far out of the parser, counted, and keeps it while under the limit.
void take_body(bhttp::response_parser<bhttp::string_body>& parser, HttpAnswer& answer, const CallLimits& limits) {
  std::string& read = parser.get().body();
  answer.body_bytes += read.size();
  if (answer.body.size() < limits.keep_body)
    answer.body.append(read, 0, std::min(read.size(), limits.keep_body - answer.body.size()));
  // Clearing the parser's string keeps it from growing across reads, so the next call counts only
  // new bytes.
  read.clear();
}

}  // namespace

asio::awaitable<HttpAnswer> call_async(asio::ip::tcp::endpoint server, HttpCall call, CallLimits limits) {
  HttpAnswer answer;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange: a stalled answer ends in a timeout error.
  stream.expires_after(limits.deadline);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's own body limit is lifted, so the loop's max_body check ends a long answer rather than
  // a parser error.
  parser.body_limit(boost::none);
  try {
    co_await stream.async_connect(server, asio::use_awaitable);
    auto request = beast_request(call, server);
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    while (!parser.is_done()) {
      co_await bhttp::async_read_some(stream, buffer, parser, asio::use_awaitable);
      // status stays 0 only until the head is first taken, so the fields are copied once.
      if (parser.is_header_done() && answer.status == 0) take_head(parser.get(), answer);
      take_body(parser, answer, limits);
      if (answer.body_bytes >= limits.max_body) {
        answer.error = "stopped reading at the body limit";
        co_return answer;
      }
    }
    answer.complete = true;
    co_return answer;
  } catch (const boost::system::system_error& error) {
    answer.error = error.code().message();
  }
  // A broken answer: what came of its body.
  take_body(parser, answer, limits);
  co_return answer;
}

HttpAnswer call(const asio::ip::tcp::endpoint& server, const HttpCall& request, CallLimits limits) {
  asio::io_context io;
  // get rethrows anything the coroutine throws other than the system_error it catches itself.
  auto answer = asio::co_spawn(io, call_async(server, request, limits), asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace talvo::gateway_sim_testing
