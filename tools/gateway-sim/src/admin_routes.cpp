/*
 * Serves the two admin routes on the simulator's shared state. POST /admin/scenario reads a small
 * JSON body, validates it into a target and a standing scenario, stores that with the state and
 * answers with the settings as understood; GET /admin/records answers with the state's records
 * document. A body that cannot be read or validated gets a refusal response instead of a change.
 */
#include "exchange.h"
#include "routes.h"

#include <nlohmann/json.hpp>

namespace talvo::gateway_sim {

namespace {

using Json = nlohmann::ordered_json;

// Admin bodies are a few dozen bytes.
constexpr std::size_t kMaxAdminBodyBytes = 64 * 1024;

struct ScenarioRequest {
  ScenarioTarget target = ScenarioTarget::chat;
  StandingScenario standing;
};

// {"scenario": "name[:amount]", "times": n (optional), "on": "chat" | "receipts" (optional)}
talvo::expected<ScenarioRequest, std::string> read_scenario_request(std::string_view body) {
  // Parsing with exceptions off: malformed JSON yields a discarded value, which the next line
  // turns into a 400 rather than a thrown exception.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return talvo::unexpected("the body must be a JSON object");
  if (!parsed.contains("scenario") || !parsed["scenario"].is_string())
    return talvo::unexpected("scenario must be a string");
  auto scenario = parse_scenario(parsed["scenario"].get<std::string>());
  if (!scenario) return talvo::unexpected(scenario.error());
  ScenarioRequest out;
  out.standing.scenario = *scenario;
  // An explicit null is treated like an absent member, leaving times unset; the answer then echoes
  // it as null.
  if (parsed.contains("times") && !parsed["times"].is_null()) {
    // Refuses negative and fractional numbers such as -1 or 2.5; a plain 3 parses as unsigned and
    // passes.
    if (!parsed["times"].is_number_unsigned()) return talvo::unexpected("times must be a non-negative integer");
    out.standing.times = parsed["times"].get<std::uint64_t>();
  }
  // Without "on" the target stays chat. A non-string value such as 1 equals neither literal and is
  // refused.
  if (parsed.contains("on")) {
    const Json& on = parsed["on"];
    if (on == "receipts")
      out.target = ScenarioTarget::receipts;
    else if (on != "chat")
      return talvo::unexpected("on must be \"chat\" or \"receipts\"");
  }
  // Checked only after the target is known, since a scenario valid for chat may still not apply to
  // receipts.
  if (out.target == ScenarioTarget::receipts && !applies_to_receipts(scenario->kind))
    return talvo::unexpected("scenario " + format_scenario(*scenario) + " does not apply to receipts");
  return out;
}

boost::asio::awaitable<void> send_json(http::Responder& responder, unsigned status, const Json& body) {
  http::Response response{status,
                          {{"content-type", "application/json"}},
                          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  co_await responder.send(std::move(response));
}

}  // namespace

boost::asio::awaitable<void> serve_set_scenario(Simulator::State& state, http::Request& request,
                                                http::Responder& responder) {
  // Read with the 64 KiB admin cap; a failed or oversized read is answered through body_refusal.
  auto body = co_await request.read_body(kMaxAdminBodyBytes);
  if (!body) {
    co_await responder.send(refusal_response(body_refusal(body.error())));
    co_return;
  }
  auto asked = read_scenario_request(*body);
  if (!asked) {
    Refusal refusal{400, "invalid_request", asked.error()};
    co_await responder.send(refusal_response(refusal));
    co_return;
  }
  // Stored before the answer is written, so it stands even if the client is gone before reading
  // the answer.
  state.set_standing(asked->target, asked->standing);
  Json answer{{"scenario", format_scenario(asked->standing.scenario)},
              {"times", asked->standing.times ? Json(*asked->standing.times) : Json(nullptr)},
              {"on", asked->target == ScenarioTarget::chat ? "chat" : "receipts"}};
  co_await send_json(responder, 200, answer);
}

boost::asio::awaitable<void> serve_records(Simulator::State& state, http::Request&, http::Responder& responder) {
  co_await send_json(responder, 200, state.records_document());
}

}  // namespace talvo::gateway_sim
