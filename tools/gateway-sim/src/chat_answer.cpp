#include "chat_answer.h"

#include "exchange.h"

#include <talvo/protocol/sse.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace talvo::gateway_sim {

namespace {

namespace asio = boost::asio;

// How often a stalled answer looks whether the simulator is stopping.
constexpr auto kStallCheckInterval = std::chrono::milliseconds(100);
// Bytes that invalid_utf8 puts into the answer text: a lone continuation byte and a byte that
// never occurs in UTF-8.
constexpr std::string_view kInvalidUtf8 = "\x80\xff";

// The charge as the answer reports it.
struct ChargeReport {
  std::string wei;
  std::string cumulative;
  bool booked = false;
};

// Books the charge (for the scenarios that stand by it) and words what the answer reports.
ChargeReport report_charge(Simulator::State& state, const ChatPlan& plan) {
  protocol::Wei honest = plan.honest_charge;
  protocol::Wei extra = plan.scenario.amount.value_or(protocol::Wei(1));
  switch (plan.scenario.kind) {
    case ScenarioKind::overcharge: {
      protocol::Wei charge = honest.saturating_add(extra);
      return {charge.to_string(), state.book(charge, false).to_string(), false};
    }
    case ScenarioKind::overclaim:
      return {honest.to_string(), state.book(honest, true).saturating_add(extra).to_string(), true};
    case ScenarioKind::negative_charge:
      return {"-" + std::max(honest, protocol::Wei(1)).to_string(), state.cumulative().to_string(), false};
    case ScenarioKind::huge_charge: return {protocol::Wei::max().to_string(), protocol::Wei::max().to_string(), false};
    case ScenarioKind::drop_stream:
    case ScenarioKind::stall_stream:
    case ScenarioKind::endless_stream:
    case ScenarioKind::oversized_event:
      // A broken answer: the daemon cannot settle it, so the simulator does not book it either.
      return {honest.to_string(), state.book(honest, false).to_string(), false};
    default: return {honest.to_string(), state.book(honest, true).to_string(), true};
  }
}

void note_charge(Record& record, const ChargeReport& report) {
  record.charge_wei = report.wei;
  record.cumulative_wei = report.cumulative;
  record.booked = report.booked;
}

std::string answer_text(const ChatPlan& plan) {
  if (plan.scenario.kind == ScenarioKind::invalid_utf8) return plan.completion.text + " " + std::string(kInvalidUtf8);
  return plan.completion.text;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits until the client goes away or the simulator stops.
asio::awaitable<void> stall(Simulator::State& state, http::Responder& responder) {
  using namespace asio::experimental::awaitable_operators;
  while (!state.stopping.load() && !responder.client_gone())
    co_await (responder.wait_client_gone() || pause(kStallCheckInterval));
}

// The size of a held stream's batch: the scenario's amount, at least 1.
std::uint64_t held_batch(const Scenario& scenario) {
  protocol::U128 amount = scenario.amount.value_or(protocol::Wei(1)).value();
  return static_cast<std::uint64_t>(std::clamp<protocol::U128>(amount, 1, UINT64_MAX));
}

// Counts this stream in and waits until its batch of held streams is complete; false when the
// client has gone away or the simulator is stopping.
asio::awaitable<bool> hold(Simulator::State& state, http::Responder& responder, std::uint64_t batch) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t complete = state.held_streams.arrive(batch);
  co_await (responder.wait_client_gone() || state.held_streams.wait_for(complete));
  co_return !state.stopping.load() && !responder.client_gone();
}

// Writes `piece` over and over until the client goes away or the simulator stops.
asio::awaitable<void> write_forever(Simulator::State& state, http::Responder& responder, const std::string& piece) {
  while (!state.stopping.load()) {
    auto written = co_await responder.write(piece);
    if (!written) co_return;
  }
}

std::string repeated_to(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// Writes one piece; false when the client went away.
asio::awaitable<bool> write(http::Responder& responder, std::string_view piece) {
  auto written = co_await responder.write(piece);
  co_return written.has_value();
}

// Writes the events in order; false when the client went away.
asio::awaitable<bool> write_all(http::Responder& responder, std::span<const std::string> events) {
  for (const auto& event : events) {
    bool written = co_await write(responder, event);
    if (!written) co_return false;
  }
  co_return true;
}

// Begins a streamed answer; false when the client went away.
asio::awaitable<bool> start(http::Responder& responder, http::Fields fields) {
  auto started = co_await responder.start(200, std::move(fields));
  co_return started.has_value();
}

// Half of the JSON body, then the break or the stall.
asio::awaitable<void> break_json(Simulator::State& state, http::Responder& responder, const ChatPlan& plan,
                                 std::string_view body, http::Fields fields) {
  bool written = co_await start(responder, std::move(fields));
  if (written) written = co_await write(responder, body.substr(0, body.size() / 2));
  if (written && plan.scenario.kind == ScenarioKind::stall_stream) co_await stall(state, responder);
  responder.abort();
}

// The start of a JSON body whose answer text never ends.
asio::awaitable<void> endless_json(Simulator::State& state, http::Responder& responder, http::Fields fields) {
  bool started = co_await start(responder, std::move(fields));
  if (started) {
    bool written = co_await write(responder, R"({"id":"endless","choices":[{"message":{"content":")");
    if (written) co_await write_forever(state, responder, std::string(kEndlessWriteBytes, 'x'));
  }
  responder.abort();
}

asio::awaitable<void> answer_json(Simulator::State& state, http::Responder& responder, Record record,
                                  const ChatPlan& plan) {
  ChargeReport report = report_charge(state, plan);
  note_charge(record, report);
  std::string body = json_answer(plan.completion, answer_text(plan));
  http::Fields fields{{"content-type", "application/json"},
                      {"x-talvo-charge-wei", report.wei},
                      {"x-talvo-cumulative-wei", report.cumulative}};
  switch (plan.scenario.kind) {
    case ScenarioKind::drop_stream:
    case ScenarioKind::stall_stream:
      finish_record(state, std::move(record), 200);
      co_await break_json(state, responder, plan, body, std::move(fields));
      co_return;
    case ScenarioKind::endless_stream:
      finish_record(state, std::move(record), 200);
      co_await endless_json(state, responder, std::move(fields));
      co_return;
    default: {
      http::Response response{200, std::move(fields), std::move(body)};
      co_await answer(state, responder, std::move(record), std::move(response));
    }
  }
}

// "data: " and more than the event limit of bytes before the event's end.
asio::awaitable<void> write_oversized_event(http::Responder& responder) {
  std::string piece(kEndlessWriteBytes, 'a');
  bool written = co_await write(responder, "data: ");
  for (std::size_t left = protocol::kMaxSseEventBytes + 1; written && left > 0;) {
    std::size_t n = std::min(left, piece.size());
    written = co_await write(responder, std::string_view(piece).substr(0, n));
    left -= n;
  }
  if (written) co_await write(responder, "\n\n");
}

// The faults of a stream, played once its head is out.
asio::awaitable<void> broken_stream(Simulator::State& state, http::Responder& responder, const ChatPlan& plan,
                                    const Completion& completion, std::span<const std::string> events) {
  switch (plan.scenario.kind) {
    case ScenarioKind::drop_stream:
    case ScenarioKind::stall_stream: {
      bool written = co_await write_all(responder, events.first(events.size() / 2));
      if (written && plan.scenario.kind == ScenarioKind::stall_stream) co_await stall(state, responder);
      responder.abort();
      co_return;
    }
    case ScenarioKind::endless_stream: {
      bool written = co_await write_all(responder, events.first(1));
      std::string block = repeated_to(content_event(completion, std::string(1000, 'x')), kEndlessWriteBytes);
      if (written) co_await write_forever(state, responder, block);
      responder.abort();
      co_return;
    }
    default: {  // oversized_event
      bool written = co_await write_all(responder, events.first(1));
      if (written) co_await write_oversized_event(responder);
      co_await responder.finish();
    }
  }
}

bool breaks_stream(ScenarioKind kind) {
  return kind == ScenarioKind::drop_stream || kind == ScenarioKind::stall_stream ||
         kind == ScenarioKind::endless_stream || kind == ScenarioKind::oversized_event;
}

asio::awaitable<void> answer_stream(Simulator::State& state, http::Responder& responder, Record record,
                                    const ChatPlan& plan) {
  record.stream = true;
  Completion completion = plan.completion;
  completion.text = answer_text(plan);
  std::vector<std::string> events = stream_events(completion);
  http::Fields fields{{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  bool started = co_await start(responder, std::move(fields));
  if (!started || breaks_stream(plan.scenario.kind)) {
    finish_record(state, std::move(record), 200);
    if (started) co_await broken_stream(state, responder, plan, completion, events);
    co_return;
  }
  bool written = true;
  if (plan.scenario.kind == ScenarioKind::held_stream) {
    written = co_await write_all(responder, std::span(events).first(1));
    if (written) written = co_await hold(state, responder, held_batch(plan.scenario));
    if (written) written = co_await write_all(responder, std::span(events).subspan(1));
  } else {
    written = co_await write_all(responder, events);
  }
  if (!written) {
    finish_record(state, std::move(record), 200);
    co_return;
  }
  // Booked only now: a client gone before the charge comment never learnt of the charge.
  ChargeReport report = report_charge(state, plan);
  note_charge(record, report);
  finish_record(state, std::move(record), 200);
  written = co_await write(responder, charge_comment_block(report.wei, report.cumulative));
  if (written) written = co_await write(responder, kDoneEvent);
  if (written) co_await responder.finish();
}

}  // namespace

asio::awaitable<void> answer_chat(Simulator::State& state, http::Responder& responder, Record record, ChatPlan plan) {
  if (plan.stream)
    co_await answer_stream(state, responder, std::move(record), plan);
  else
    co_await answer_json(state, responder, std::move(record), plan);
}

}  // namespace talvo::gateway_sim
