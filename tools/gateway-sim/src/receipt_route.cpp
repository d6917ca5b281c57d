/*
 * Serves a receipt POST. It reads the body, then verifies the signed headers and nonce through the
 * shared state, then picks a scenario, then settles the receipt against the cumulative claim. Each
 * stage that fails sends a refusal with the record built so far and ends the coroutine. The record
 * gets the receipt before the scenario is chosen, and the scenario text before settling, so a
 * later refusal still records both.
 */
#include "chat_plan.h"
#include "exchange.h"
#include "routes.h"

#include <nlohmann/json.hpp>

namespace talvo::gateway_sim {

namespace {

// The scenario a receipt plays: its own (the header), else the standing one for receipts.
talvo::expected<Scenario, Refusal> receipt_scenario(Simulator::State& state, const http::Fields& fields) {
  auto own = requested_scenario(fields, nullptr);
  if (!own) return talvo::unexpected(Refusal{400, "invalid_request", own.error()});
  // With no scenario header, the standing receipt scenario is used and one of its times is spent;
  // a scenario given in the header leaves the standing one untouched.
  if (!*own) return state.take_standing(ScenarioTarget::receipts);
  // A header scenario of another kind, such as drop_stream, is refused with 400 rather than
  // ignored.
  if (!applies_to_receipts((*own)->kind))
    return talvo::unexpected(
        Refusal{400, "invalid_request", "scenario " + format_scenario(**own) + " does not apply to receipts"});
  return **own;
}

// Accepts the receipt when it reaches the claim, else asks for the claim.
talvo::expected<http::Response, Refusal> settle_receipt(Simulator::State& state, const Scenario& scenario,
                                                        protocol::Wei receipt) {
  if (scenario.kind == ScenarioKind::server_error)
    return talvo::unexpected(Refusal{500, "internal", "the simulated gateway failed"});
  protocol::Wei claim = state.cumulative();
  bool asks_more =
      scenario.kind == ScenarioKind::payment_required || scenario.kind == ScenarioKind::payment_required_always;
  // Adds the scenario's extra amount, or 0 if it has none, and saturates instead of wrapping. For
  // example, cumulative 1000 with payment_required:500 needs a receipt of at least 1500.
  if (asks_more) claim = claim.saturating_add(scenario.amount.value_or(protocol::Wei(0)));
  // payment_required_always refuses every receipt, whatever its size; the other kinds refuse only
  // a receipt below the claim.
  if (scenario.kind == ScenarioKind::payment_required_always || receipt < claim)
    return talvo::unexpected(payment_required(receipt, claim));
  // accept_receipt keeps only the highest receipt, so a lower one that still meets the claim
  // changes nothing.
  state.accept_receipt(receipt);
  // The reported cumulative is the claim, so under payment_required it includes the extra amount.
  nlohmann::ordered_json body{{"accepted_wei", receipt.to_string()}, {"cumulative_wei", claim.to_string()}};
  return http::Response{200, {{"content-type", "application/json"}}, body.dump()};
}

}  // namespace

boost::asio::awaitable<void> serve_receipt(Simulator::State& state, http::Request& request,
                                           http::Responder& responder) {
  Record record = begin_record(request);
  bool read = co_await read_request_body(state, request, responder, record);
  if (!read) co_return;
  auto verified = state.verify({request.method(), request.path(), request.fields(), record.body});
  if (!verified) {
    co_await refuse(state, responder, std::move(record), verified.error());
    co_return;
  }
  record.receipt = verified->receipt;
  auto scenario = receipt_scenario(state, request.fields());
  if (!scenario) {
    co_await refuse(state, responder, std::move(record), scenario.error());
    co_return;
  }
  record.scenario = format_scenario(*scenario);
  auto settled = settle_receipt(state, *scenario, verified->receipt);
  if (!settled) {
    co_await refuse(state, responder, std::move(record), settled.error());
    co_return;
  }
  co_await answer(state, responder, std::move(record), std::move(*settled));
}

}  // namespace talvo::gateway_sim
