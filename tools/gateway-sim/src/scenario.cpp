/*
 * Maps scenario kinds to names and back, and reads and writes scenario text of the form "name" or
 * "name:amount". Parsing and printing share one name table, so a new kind has to be added there to
 * be accepted or named. applies_to_receipts marks the kinds the receipt route accepts.
 */
#include <talvo/gateway_sim/scenario.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace talvo::gateway_sim {

namespace {

constexpr std::array<std::pair<ScenarioKind, std::string_view>, 15> kNames{{
    {ScenarioKind::normal, "normal"},
    {ScenarioKind::payment_required, "payment_required"},
    {ScenarioKind::payment_required_always, "payment_required_always"},
    {ScenarioKind::price_changed, "price_changed"},
    {ScenarioKind::server_error, "server_error"},
    {ScenarioKind::drop_stream, "drop_stream"},
    {ScenarioKind::stall_stream, "stall_stream"},
    {ScenarioKind::overcharge, "overcharge"},
    {ScenarioKind::overclaim, "overclaim"},
    {ScenarioKind::oversized_event, "oversized_event"},
    {ScenarioKind::invalid_utf8, "invalid_utf8"},
    {ScenarioKind::negative_charge, "negative_charge"},
    {ScenarioKind::huge_charge, "huge_charge"},
    {ScenarioKind::endless_stream, "endless_stream"},
    {ScenarioKind::held_stream, "held_stream"},
}};

}  // namespace

talvo::expected<Scenario, std::string> parse_scenario(std::string_view text) {
  std::string_view name = text;
  std::optional<std::string_view> amount;
  // Splits at the first colon. For example, "payment_required:500" gives the name payment_required
  // and the amount text "500"; "normal:" hands an empty amount to Wei::parse.
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    amount = text.substr(colon + 1);
  }
  for (const auto& [kind, known] : kNames) {
    if (known != name) continue;
    Scenario scenario{kind, std::nullopt};
    // Any kind may carry an amount; nothing here checks whether that kind uses one.
    if (amount) {
      auto value = protocol::Wei::parse(*amount);
      if (!value) return talvo::unexpected(fmt::format("malformed amount in scenario `{}`", text));
      scenario.amount = *value;
    }
    return scenario;
  }
  // A name found nowhere in the table is an error, even when the amount is well formed.
  return talvo::unexpected(fmt::format("unknown scenario `{}`", text));
}

std::string_view scenario_name(ScenarioKind kind) {
  for (const auto& [known, name] : kNames)
    if (known == kind) return name;
  // Returned for a kind missing from the table.
  return "normal";
}

std::string format_scenario(const Scenario& scenario) {
  std::string text(scenario_name(scenario.kind));
  if (scenario.amount) text += ":" + scenario.amount->to_string();
  return text;
}

// These four kinds are the only ones the receipt route accepts from a header.
bool applies_to_receipts(ScenarioKind kind) {
  return kind == ScenarioKind::normal || kind == ScenarioKind::payment_required ||
         kind == ScenarioKind::payment_required_always || kind == ScenarioKind::server_error;
}

}  // namespace talvo::gateway_sim
