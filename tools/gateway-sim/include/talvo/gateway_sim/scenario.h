// The faults the simulator can play, one per request. A test picks one for a single request (the
// request header kScenarioHeader, or the chat body's member kScenarioMember, which the daemon
// forwards unchanged), or sets a standing one for the next requests of a kind (set_scenario,
// POST /admin/scenario).
//
// Written as the name, optionally followed by ":" and an amount (in wei, or for held_stream a
// count of streams), for example "overcharge", "payment_required:1000" or "held_stream:64".
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/amount.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::gateway_sim {

inline constexpr std::string_view kScenarioHeader = "x-talvo-sim-scenario";
inline constexpr std::string_view kScenarioMember = "sim_scenario";

enum class ScenarioKind {
  normal,                   // answer and charge honestly
  payment_required,         // 402 with the claim (cumulative + amount) until a receipt reaches it
  payment_required_always,  // 402 with the claim on every send, so the client gives up
  price_changed,            // raise the ETH rate by 1% (the price list changes) and answer 409
  server_error,             // 500 with the gateway's error body
  drop_stream,              // begin the answer, then break the connection half-way
  stall_stream,             // begin the answer, then send nothing more until the client leaves
  overcharge,               // charge `amount` (default 1) wei more than the usage allows
  overclaim,                // honest charge, cumulative claim `amount` (default 1) above the books
  oversized_event,          // a stream event over the 4 MiB block limit (streams only)
  invalid_utf8,             // answer text holding bytes that are not UTF-8
  negative_charge,          // the charge written with a minus sign
  huge_charge,              // the charge and the cumulative claim at 2^128 - 1
  endless_stream,           // answer text without end, until the client leaves
  held_stream,              // begin the stream, then hold it until `amount` (default 1) held streams
                            // have begun, counted in batches of that size; then answer honestly
                            // (streams only)
};

struct Scenario {
  ScenarioKind kind = ScenarioKind::normal;
  // The amount after ":"; each kind says what a missing one means.
  std::optional<protocol::Wei> amount;

  friend bool operator==(const Scenario&, const Scenario&) = default;
};

// Reads the written form. Fails with "unknown scenario `x`" or "malformed amount in scenario `x`".
talvo::expected<Scenario, std::string> parse_scenario(std::string_view text);

// The name, as written ("price_changed").
std::string_view scenario_name(ScenarioKind kind);

// The written form, the amount included when there is one.
std::string format_scenario(const Scenario& scenario);

// Whether the scenario means something for a receipt (normal, the two 402 kinds, server_error).
bool applies_to_receipts(ScenarioKind kind);

// Which requests a standing scenario is for.
enum class ScenarioTarget { chat, receipts };

// A standing scenario: played on the next `times` requests of its target that choose none of
// their own, or on all of them while `times` is none.
struct StandingScenario {
  Scenario scenario;
  std::optional<std::uint64_t> times;
};

}  // namespace talvo::gateway_sim
