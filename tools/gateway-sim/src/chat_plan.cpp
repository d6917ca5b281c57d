/*
 * Checks one chat request in a gateway's order and turns it into a plan or a Refusal: the
 * signature check, the JSON body, the request's own scenario, the rate header, the standing
 * scenario, the model, the worst-case estimate, then the scenario's own refusals. Along the way it
 * writes the receipt, scenario and worst case into the caller's record, so a refused request is
 * still recorded with what was learnt. It touches the shared state by taking a standing scenario,
 * possibly raising the rate, and drawing the next completion index.
 */
#include "chat_plan.h"

#include "charges.h"

#include <fmt/format.h>

namespace talvo::gateway_sim {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
talvo::expected<T, Refusal> invalid_request(std::string message) {
  return talvo::unexpected(Refusal{400, "invalid_request", std::move(message)});
}

Refusal price_changed(protocol::MicroUsd rate) {
  return {409, "price_changed",
          fmt::format("the ETH rate is now {} micro-dollars; fetch /v1/pricing again", rate.to_string())};
}

bool accepts_event_stream(const http::Fields& fields) {
  auto accept = http::find_field(fields, "accept");
  return accept && accept->starts_with("text/event-stream");
}

// The rate the request was priced at: it must stand once, as a plain decimal.
talvo::expected<protocol::MicroUsd, Refusal> request_rate(const http::Fields& fields) {
  // Every field is scanned: a second rate header is refused as malformed rather than one of them
  // being picked.
  std::optional<std::string_view> value;
  for (const auto& field : fields) {
    if (!http::same_field_name(field.name, kRateHeader)) continue;
    if (value) return invalid_request<protocol::MicroUsd>(fmt::format("malformed header {}", kRateHeader));
    value = field.value;
  }
  if (!value) return invalid_request<protocol::MicroUsd>(fmt::format("missing header {}", kRateHeader));
  auto rate = parse_canonical_decimal(*value);
  if (!rate) return invalid_request<protocol::MicroUsd>(fmt::format("malformed header {}", kRateHeader));
  return protocol::MicroUsd(*rate);
}

// The refusals that the scenario itself brings, once the request is known to be good.
std::optional<Refusal> scenario_refusal(Simulator::State& state, const Scenario& scenario, protocol::Wei receipt) {
  switch (scenario.kind) {
    case ScenarioKind::payment_required:
    case ScenarioKind::payment_required_always: {
      // The claim is the booked cumulative plus the scenario's amount. Example: cumulative 500,
      // amount 100 gives a claim of 600; a receipt of 550 is refused and one of 600 passes, except
      // under payment_required_always, which refuses either way.
      protocol::Wei claim = state.cumulative().saturating_add(scenario.amount.value_or(protocol::Wei(0)));
      if (scenario.kind == ScenarioKind::payment_required_always || receipt < claim)
        return payment_required(receipt, claim);
      return std::nullopt;
    }
    case ScenarioKind::server_error: return Refusal{500, "internal", "the simulated gateway failed"};
    default: return std::nullopt;
  }
}

}  // namespace

talvo::expected<std::optional<Scenario>, std::string> requested_scenario(const http::Fields& fields,
                                                                         const nlohmann::ordered_json* body) {
  std::optional<std::string> text;
  // The header wins over the body member; a member that is not a string is ignored.
  if (auto header = http::find_field(fields, kScenarioHeader))
    text = std::string(*header);
  else if (body && body->contains(kScenarioMember) && (*body)[std::string(kScenarioMember)].is_string())
    text = (*body)[std::string(kScenarioMember)].get<std::string>();
  // No scenario asked for is a success with nothing in it, not an error.
  if (!text) return std::optional<Scenario>();
  auto scenario = parse_scenario(*text);
  if (!scenario) return talvo::unexpected(scenario.error());
  return std::optional<Scenario>(*scenario);
}

Refusal payment_required(protocol::Wei receipt, protocol::Wei claim) {
  return {
      402,
      "receipt_behind",
      fmt::format("the receipt acknowledges {} wei; the gateway claims {} wei", receipt.to_string(), claim.to_string()),
      {{"x-talvo-cumulative-wei", claim.to_string()}}};
}

talvo::expected<ChatPlan, Refusal> plan_chat(Simulator::State& state, const http::Request& request,
                                             std::string_view body, Record& record) {
  auto verified = state.verify({request.method(), request.path(), request.fields(), body});
  if (!verified) return talvo::unexpected(verified.error());
  // Recorded before any later check can refuse.
  record.receipt = verified->receipt;

  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return invalid_request<ChatPlan>("the body must be a JSON object");
  auto own = requested_scenario(request.fields(), &parsed);
  if (!own) return invalid_request<ChatPlan>(own.error());
  // Set early so a request refused over its rate still shows its own scenario; overwritten once
  // the scenario to play is settled.
  if (*own) record.scenario = format_scenario(**own);
  auto rate = request_rate(request.fields());
  if (!rate) return talvo::unexpected(rate.error());
  // A request priced at an old rate is refused before it can use up a standing scenario.
  bool changes_price = *own && (*own)->kind == ScenarioKind::price_changed;
  // A request that asks for price_changed itself skips the rate comparison and gets the scenario's
  // 409.
  if (auto current = state.rate(); !changes_price && *rate != current) return talvo::unexpected(price_changed(current));
  // A standing scenario is taken only by a request without its own one whose rate matched.
  Scenario scenario = *own ? **own : state.take_standing(ScenarioTarget::chat);
  record.scenario = format_scenario(scenario);
  // The 409 reports the newly raised rate, which the client must fetch before retrying.
  if (scenario.kind == ScenarioKind::price_changed) return talvo::unexpected(price_changed(state.raise_rate()));

  if (!parsed.contains("model") || !parsed["model"].is_string()) return invalid_request<ChatPlan>("model is required");
  std::string model = parsed["model"].get<std::string>();
  auto priced = state.options.models.find(model);
  if (priced == state.options.models.end())
    return talvo::unexpected(Refusal{400, "model_not_found", fmt::format("the gateway does not serve {}", model)});
  auto estimate = protocol::estimate_tokens(parsed, body.size());
  if (!estimate) return invalid_request<ChatPlan>(estimate.error().display());
  // Left empty when the arithmetic overflows; the rate here equals the current one.
  record.worst_case_wei = wei_for_tokens(priced->second.price, estimate->input_tokens, estimate->output_tokens, *rate);

  // Comes after the model and estimate checks, so an unknown model still gets 400 rather than 402
  // or 500.
  if (auto refusal = scenario_refusal(state, scenario, verified->receipt)) return talvo::unexpected(*refusal);

  ChatPlan plan;
  plan.scenario = scenario;
  plan.stream = accepts_event_stream(request.fields());
  // A completion index is drawn only for requests that are answered.
  plan.completion = complete(parsed, body.size(), *estimate, state.next_completion_index(), state.unix_now());
  plan.honest_charge = honest_charge(priced->second.price, *estimate, plan.completion.usage, *rate);
  return plan;
}

}  // namespace talvo::gateway_sim
