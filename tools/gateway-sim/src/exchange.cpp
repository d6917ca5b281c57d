/*
 * Steps that each route runs around its own work. begin_record() copies the request head into a
 * Record, and read_request_body() reads the body under the limit. refuse() or answer() then
 * completes the record through finish_record(), which logs and stores it before the response is
 * sent.
 */
#include "exchange.h"

#include <fmt/format.h>

namespace talvo::gateway_sim {

Record begin_record(const http::Request& request) {
  Record record;
  record.method = std::string(request.method());
  record.path = std::string(request.path());
  record.headers = request.fields();
  record.scenario = "normal";
  return record;
}

Refusal body_refusal(const http::BodyError& error) {
  if (error.kind == http::BodyErrorKind::too_large)
    return {413, "invalid_request", fmt::format("the request body is over {} bytes", kMaxRequestBodyBytes)};
  return {400, "invalid_request", error.message};
}

boost::asio::awaitable<bool> read_request_body(Simulator::State& state, http::Request& request,
                                               http::Responder& responder, Record& record) {
  auto body = co_await request.read_body(kMaxRequestBodyBytes);
  if (!body) {
    // The record is moved into refuse() here, so after a false result the caller must not use it.
    co_await refuse(state, responder, std::move(record), body_refusal(body.error()));
    co_return false;
  }
  record.body = std::move(*body);
  co_return true;
}

void finish_record(Simulator::State& state, Record record, unsigned status, std::optional<std::string> refusal) {
  record.status = status;
  record.refusal = std::move(refusal);
  // Logs a line such as "GET /v1/pricing 200 scenario=normal"; the refusal code, the charge and
  // the cumulative amount are added only when set.
  state.log(fmt::format("{} {} {}{}{} scenario={}{}{}", record.method, record.path, status, record.refusal ? " " : "",
                        record.refusal.value_or(""), record.scenario,
                        record.charge_wei ? " charge=" + *record.charge_wei : "",
                        record.cumulative_wei ? " cumulative=" + *record.cumulative_wei : ""));
  state.record(std::move(record));
}

boost::asio::awaitable<void> refuse(Simulator::State& state, http::Responder& responder, Record record,
                                    const Refusal& refusal) {
  for (const auto& field : refusal.fields)
    if (http::same_field_name(field.name, "x-talvo-cumulative-wei")) record.cumulative_wei = field.value;
  finish_record(state, std::move(record), refusal.status, refusal.code);
  co_await responder.send(refusal_response(refusal));
}

boost::asio::awaitable<void> answer(Simulator::State& state, http::Responder& responder, Record record,
                                    http::Response response) {
  finish_record(state, std::move(record), response.status);
  co_await responder.send(std::move(response));
}

}  // namespace talvo::gateway_sim
