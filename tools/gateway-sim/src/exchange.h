// What every route does around its own work: the record of the request begun from its head,
// the body read under the simulator's limit, and the record kept (and logged) with the answer.
#pragma once

#include "refusal.h"
#include "state.h"

#include <talvo/http/server_request.h>
#include <talvo/http/server_responder.h>

#include <boost/asio/awaitable.hpp>

#include <string>

namespace talvo::gateway_sim {

// A record with the request's method, path and headers.
Record begin_record(const http::Request& request);

// The refusal for a body that could not be read: 413 over the limit, else 400.
Refusal body_refusal(const http::BodyError& error);

// Reads the request body under kMaxRequestBodyBytes into `record`; when it cannot be read,
// answers the refusal, records it and gives false (the record is then used up).
boost::asio::awaitable<bool> read_request_body(Simulator::State& state, http::Request& request,
                                               http::Responder& responder, Record& record);

// Completes `record` with the answer's status (and the refusal's code), keeps and logs it.
void finish_record(Simulator::State& state, Record record, unsigned status,
                   std::optional<std::string> refusal = std::nullopt);

// Answers with `refusal` and records it.
boost::asio::awaitable<void> refuse(Simulator::State& state, http::Responder& responder, Record record,
                                    const Refusal& refusal);

// Answers `response` and records it.
boost::asio::awaitable<void> answer(Simulator::State& state, http::Responder& responder, Record record,
                                    http::Response response);

}  // namespace talvo::gateway_sim
