// Writes the answer of a planned chat request, as JSON or as an event stream, playing the
// scenario's fault, and records it with the charge reported.
#pragma once

#include "chat_plan.h"
#include "state.h"

#include <talvo/http/server_responder.h>

#include <boost/asio/awaitable.hpp>

namespace talvo::gateway_sim {

// Bytes of each write of an endless answer.
inline constexpr std::size_t kEndlessWriteBytes = 64 * 1024;

boost::asio::awaitable<void> answer_chat(Simulator::State& state, http::Responder& responder, Record record,
                                         ChatPlan plan);

}  // namespace talvo::gateway_sim
