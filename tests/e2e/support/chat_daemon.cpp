/*
 * Runs the chat path end to end. The constructor starts the gateway simulator in a temporary
 * folder, giving it the same deployment, master and session key file as the daemon folder. start()
 * then writes the daemon's configuration against the simulator's URL and launches the daemon, and
 * chat() posts requests to the daemon's endpoint, so start() must succeed first. For the books,
 * gateway_books folds each simulator record into GatewayBooks, and books_mismatch sets those sums
 * against the fields of the daemon's state file. expect_books_balance repeats that comparison
 * until it passes or time runs out.
 */
#include "chat_daemon.h"

#include <talvo/gateway_sim_testing/signed_call.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

namespace talvo::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Members are built in declaration order, so folder_ has already run keys new and its key file
// exists when it is handed to the simulator. When the simulator does not start, sim_ stays empty
// and start() returns false.
ChatDaemon::ChatDaemon() {
  fs::create_directories(dir_.path() / "sim");
  auto simulator = SimulatorProcess::start({deployment(), master(), folder_.key_file(), {}, dir_.path() / "sim"});
  if (simulator) sim_.emplace(std::move(*simulator));
}

fs::path ChatDaemon::write(const std::string& name, std::string_view text) const { return dir_.write(name, text); }

bool ChatDaemon::start(const std::string& extra, std::vector<std::string> env) {
  if (!sim_) return false;
  // Rewrites the configuration the folder's constructor made, which pointed at a placeholder
  // gateway, now with the simulator's base URL and `extra` at the end.
  folder_.write_config(sim_->base_url(), extra);
  auto daemon = DaemonProcess::start(folder_, std::move(env));
  if (daemon) daemon_.emplace(std::move(*daemon));
  // False when the daemon never announced its address, even though the simulator runs.
  return ready();
}

// Parsed without exceptions: a missing or half-written file gives a discarded value, which is not
// an object, so books_mismatch reports the state file as unreadable.
Json ChatDaemon::state() const { return Json::parse(file_text(folder_.state_file()), nullptr, false); }

HttpCall ChatDaemon::chat_call(std::string body, http::Fields headers) const {
  HttpCall call{"POST", "/v1/chat/completions", std::move(headers), std::move(body)};
  // The content type goes after any headers the caller passed.
  call.headers.push_back({"content-type", "application/json"});
  return call;
}

HttpAnswer ChatDaemon::chat(std::string body, http::Fields headers, CallLimits limits) const {
  // Dereferences daemon_, so it needs a start() that succeeded.
  return gateway_sim_testing::call(daemon_->endpoint(), chat_call(std::move(body), std::move(headers)), limits);
}

std::string chat_body(std::string_view prompt, std::string_view extra) {
  return gateway_sim_testing::chat_body(prompt, extra);
}

std::string scenario_body(std::string_view scenario, std::string_view extra) {
  // For scenario "overclaim:5" and extra "\"stream\":true" the members become
  // "sim_scenario":"overclaim:5","stream":true, sent under the fixed prompt hello.
  std::string members = fmt::format(R"("sim_scenario":"{}")", scenario);
  if (!extra.empty()) members += fmt::format(",{}", extra);
  return chat_body("hello", members);
}

std::string error_code(const HttpAnswer& answer) {
  auto body = Json::parse(answer.body, nullptr, false);
  // A body that is not JSON, has no error member, or has an error that is not an object all give
  // "".
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return "";
  return body["error"].value("code", "");
}

protocol::U128 amount(const Json& value) {
  // Amounts travel as decimal strings; a number, null or unparsable text counts as 0.
  return value.is_string() ? protocol::parse_u128_decimal(value.get<std::string>()).value_or(0) : 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is tried before the deadline is checked, so it runs at least once and once more after the
  // deadline has passed; between tries the loop sleeps 50 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

namespace {

// The simulator's records summed up as the daemon's ledger must show them.
struct GatewayBooks {
  // Set from the document's top-level cumulative_wei, the simulator's own running total.
  protocol::U128 booked = 0;
  protocol::U128 broken_worst_cases = 0;
  protocol::U128 highest_honest_claim = 0;
  // Every claim seen, seeded with 0 so a daemon that acknowledged nothing still matches.
  std::set<protocol::U128> claims{0};
  protocol::U128 delivered_receipt = 0;  // the highest receipt of a request answered with success
  std::string error;                     // why the records cannot be summed
};

std::string scenario_name(const Json& record) {
  // The scenario up to its first colon: "overclaim:5" gives "overclaim"; a scenario without a
  // colon is kept whole.
  const std::string scenario = record.value("scenario", "");
  return scenario.substr(0, scenario.find(':'));
}

std::optional<protocol::U128> decimal(const Json& value) {
  // Unlike amount(), an absent or unparsable value stays distinguishable from 0.
  if (!value.is_string()) return std::nullopt;
  auto parsed = protocol::parse_u128_decimal(value.get<std::string>());
  return parsed ? std::optional<protocol::U128>(*parsed) : std::nullopt;
}

// Charges the simulator reports without booking them that the daemon still settles (it refuses
// them): everything else unbooked broke before its charge reached the daemon.
bool settled_though_unbooked(std::string_view scenario) {
  return scenario == "overcharge" || scenario == "huge_charge";
}

// A 402 whose claim is the simulator's own total, no amount added above it.
bool honest_payment_claim(const Json& record) {
  // Compares the whole scenario, suffix included: "payment_required:0" counts as honest,
  // "payment_required:5" does not.
  const std::string scenario = record.value("scenario", "");
  return scenario == "normal" || scenario == "payment_required" || scenario == "payment_required:0" ||
         scenario == "payment_required_always" || scenario == "payment_required_always:0";
}

void add_record(const Json& record, GatewayBooks& books) {
  // Each record's claim joins the set, whatever its status or path.
  const unsigned status = record.value("status", 0u);
  const bool chat = record.value("path", "") == "/v1/chat/completions";
  const std::string scenario = scenario_name(record);
  const auto claim = decimal(record["cumulative_wei"]);
  if (claim) books.claims.insert(*claim);
  // Only 2xx answers move the delivered receipt; a missing receipt counts as 0 and so never lowers
  // it.
  if (status >= 200 && status < 300)
    books.delivered_receipt = std::max(books.delivered_receipt, decimal(record["receipt"]).value_or(0));
  const bool booked = record.value("booked", false);
  // A chat answered 200 that the simulator did not book, outside the scenarios the daemon settles
  // anyway, broke before its charge, and its worst case is what the daemon abandoned. A missing
  // worst case marks the books unusable, but summing goes on, with saturating addition so a huge
  // total cannot wrap.
  if (chat && status == 200 && !booked && !settled_though_unbooked(scenario)) {
    auto worst = decimal(record["worst_case_wei"]);
    if (!worst) books.error = fmt::format("record {} broke without a worst case", record.value("index", 0));
    books.broken_worst_cases = protocol::saturating_add(books.broken_worst_cases, worst.value_or(0));
  }
  // Honest claims are those of booked chat answers other than over-claims, and those of 402s from
  // the listed scenarios; acknowledged must reach the highest of them.
  const bool honest = (chat && booked && scenario != "overclaim") || (status == 402 && honest_payment_claim(record));
  if (honest && claim) books.highest_honest_claim = std::max(books.highest_honest_claim, *claim);
}

GatewayBooks gateway_books(const Json& document) {
  GatewayBooks books;
  // Missing or malformed records end the summing here with only the error set.
  if (!document.is_object() || !document["records"].is_array()) {
    books.error = "the simulator's records cannot be read";
    return books;
  }
  // Dropped records leave the sums incomplete; the rest are still summed, but books_mismatch
  // returns this error first.
  if (document.value("dropped", 0) != 0) books.error = "the simulator dropped records";
  books.booked = amount(document["cumulative_wei"]);
  for (const auto& record : document["records"]) add_record(record, books);
  return books;
}

std::string text(protocol::U128 value) { return protocol::format_u128(value); }

}  // namespace

std::string books_mismatch(const Json& state, const Json& records, bool after_shutdown) {
  const GatewayBooks books = gateway_books(records);
  // An error from the records wins over any comparison with the state.
  if (!books.error.empty()) return books.error;
  if (!state.is_object()) return "the state file cannot be read";
  const auto verified = amount(state["verified"]), abandoned = amount(state["abandoned"]);
  const auto acknowledged = amount(state["acknowledged"]), last_sent = amount(state["last_sent"]);
  // Collects every mismatch, each ending in "; ", so one failure message shows them all.
  std::string wrong;
  if (verified != books.booked)
    wrong += fmt::format("verified {} is not the gateway's booked {}; ", text(verified), text(books.booked));
  if (abandoned != books.broken_worst_cases)
    wrong += fmt::format("abandoned {} is not the broken answers' worst cases {}; ", text(abandoned),
                         text(books.broken_worst_cases));
  if (!books.claims.contains(acknowledged))
    wrong += fmt::format("acknowledged {} is no claim the gateway made; ", text(acknowledged));
  if (acknowledged < books.highest_honest_claim)
    wrong += fmt::format("acknowledged {} is below the honest claim {}; ", text(acknowledged),
                         text(books.highest_honest_claim));
  if (last_sent != books.delivered_receipt)
    wrong += fmt::format("last_sent {} is not the highest receipt the gateway answered with success, {}; ",
                         text(last_sent), text(books.delivered_receipt));
  // Only after shutdown: the final receipt must have been acknowledged.
  if (after_shutdown && last_sent != acknowledged)
    wrong += fmt::format("after the final receipt last_sent {} is not acknowledged {}; ", text(last_sent),
                         text(acknowledged));
  return wrong;
}

void expect_books_balance(const ChatDaemon& daemon, bool after_shutdown) {
  std::string wrong;
  // The lambda keeps the last mismatch it found, so the failure shows the books as last seen,
  // followed by the daemon's output.
  const bool balanced = eventually([&] {
    wrong = books_mismatch(daemon.state(), daemon.sim().records(), after_shutdown);
    return wrong.empty();
  });
  EXPECT_TRUE(balanced) << wrong << "\n" << daemon.log();
}

}  // namespace talvo::e2e
