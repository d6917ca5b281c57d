/*
 * Writes a chat answer to the agent. A finished response or an ApiError goes out in one send. A
 * stream is relayed chunk by chunk through an SseRelay, which takes over the in-flight record.
 * Each write is awaited before the next poll, and a failed start or write ends the relay without
 * finishing the response.
 */
#include "chat/answer.h"

#include "chat/sse_relay.h"

#include <utility>

namespace talvo::clientd {

namespace {

boost::asio::awaitable<void> relay_stream(http::Responder& responder, StreamAnswer answer) {
  SseRelay relay(std::move(answer.in_flight), answer.include_usage);
  http::BodyReader upstream = std::move(answer.upstream);
  http::Fields fields = {{"content-type", "text/event-stream; charset=utf-8"}, {"cache-control", "no-cache"}};
  auto started = co_await responder.start(200, std::move(fields));
  if (!started) co_return;
  while (true) {
    auto chunk = co_await poll_sse_relay(relay, upstream);
    // When the relay yields no chunk the loop stops, and only then is the response finished.
    if (!chunk) break;
    auto written = co_await responder.write(*chunk);
    if (!written) co_return;
  }
  (void)co_await responder.finish();
}

}  // namespace

http::Response error_response(const ApiError& error) {
  auto answer = api_error_answer(error);
  http::Response response;
  response.status = answer.status;
  response.fields = {{"content-type", std::string(answer.content_type)}};
  response.body = std::move(answer.body);
  return response;
}

boost::asio::awaitable<void> answer_agent(http::Responder& responder, ChatAnswer answer) {
  if (auto* stream = std::get_if<StreamAnswer>(&answer)) {
    co_await relay_stream(responder, std::move(*stream));
    co_return;
  }
  http::Response response = std::holds_alternative<ApiError>(answer) ? error_response(std::get<ApiError>(answer))
                                                                     : std::move(std::get<http::Response>(answer));
  (void)co_await responder.send(std::move(response));
}

}  // namespace talvo::clientd
