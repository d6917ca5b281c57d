/*
 * Handles the chat route: opens a record, reads the body, plans the request, then refuses with the
 * plan's refusal or writes the answer, handing the record on either way.
 */
#include "chat_answer.h"
#include "chat_plan.h"
#include "exchange.h"
#include "routes.h"

namespace talvo::gateway_sim {

boost::asio::awaitable<void> serve_chat(Simulator::State& state, http::Request& request, http::Responder& responder) {
  Record record = begin_record(request);
  // On failure the reader has already answered, so nothing more is sent.
  bool read = co_await read_request_body(state, request, responder, record);
  if (!read) co_return;
  auto plan = plan_chat(state, request, record.body, record);
  if (!plan) {
    co_await refuse(state, responder, std::move(record), plan.error());
    co_return;
  }
  co_await answer_chat(state, responder, std::move(record), std::move(*plan));
}

}  // namespace talvo::gateway_sim
