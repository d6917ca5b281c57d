// The chat road against the gateway simulator: answers, refusals, the gateway's faults, and the
// ledger after each.
#include "chat_fixture.h"

#include "chat/receipt.h"
#include "policy/policy.h"

#include <talvo/gateway_sim/scenario.h>
#include <talvo/testing/process_memory.h>

#include <gtest/gtest.h>

#include <string>

namespace talvo::clientd::testing {
namespace {

using protocol::Wei;

// Adds a sim_scenario member, then any extra members. For example, ("drop_stream",
// "\"stream\":true") gives "sim_scenario":"drop_stream","stream":true on a one-message body.
std::string with_scenario(std::string_view scenario, std::string_view extra = "") {
  std::string members = std::string(R"("sim_scenario":")") + std::string(scenario) + "\"";
  if (!extra.empty()) members += "," + std::string(extra);
  return chat_body("hello there", members);
}

// Returns "" for a body that is not an object or has no error. Successful answers therefore
// compare equal to an empty expected code.
std::string error_code(const HttpAnswer& answer) {
  auto body = json_of(answer.body);
  if (!body.is_object() || !body.contains("error")) return "";
  return body["error"].value("code", "");
}

// The ledger invariant after any request has ended: nothing pending, and what the gateway booked
// is what the daemon verified (abandoned requests are the worst case the daemon could not learn).
void expect_books_agree(ChatRoad& road) {
  // A failed ASSERT here returns only from this helper. The calling test goes on with its own
  // checks.
  ASSERT_TRUE(road.settles());
  const auto totals = road.totals();
  // The gateway's total may be below the bound but never above it. saturating_add keeps a huge sum
  // from wrapping to a small one.
  EXPECT_LE(totals.acknowledged, totals.verified.saturating_add(totals.abandoned));
}

// The prompt holds an email address. The simulator's last record shows it never reached the
// gateway. The verified total equals the charge header, and the acknowledged total equals the
// simulator's cumulative figure.
TEST(ChatRoad, JsonAnswerIsSettledFromItsChargeHeadersAndRedactedAtTheGateway) {
  ChatRoad road;
  auto answer = road.chat(chat_body("mail ann@example.com now"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  ASSERT_TRUE(answer.header("x-talvo-charge-wei"));
  ASSERT_TRUE(answer.header("x-talvo-cumulative-wei"));
  EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
  const auto totals = road.totals();
  EXPECT_EQ(totals.verified.to_string(), std::string(*answer.header("x-talvo-charge-wei")));
  EXPECT_EQ(totals.acknowledged, road.sim().totals().cumulative);
  EXPECT_TRUE(road.settles());

  const auto records = road.sim().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().body.find("ann@example.com"), std::string::npos) << records.back().body;
}

// A new road per iteration, so each pass starts from zero totals.
TEST(ChatRoad, StreamDropsTheChargeCommentAndTheUsageChunkUnlessAsked) {
  for (bool include_usage : {false, true}) {
    SCOPED_TRACE(include_usage);
    ChatRoad road;
    std::string extra = R"("stream":true)";
    if (include_usage) extra += R"(,"stream_options":{"include_usage":true})";
    auto answer = road.chat(chat_body("tell me a story", extra));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_TRUE(answer.complete) << answer.error;
    EXPECT_EQ(answer.header("content-type").value_or(""), "text/event-stream; charset=utf-8");
    EXPECT_EQ(answer.header("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(answer.body.find("talvo-charge"), std::string::npos);
    EXPECT_NE(answer.body.find("[DONE]"), std::string::npos);
    // The usage chunk is found by its prompt_tokens key. It must be present exactly when
    // include_usage was asked for.
    EXPECT_EQ(answer.body.find("\"prompt_tokens\"") != std::string::npos, include_usage) << answer.body;
    ASSERT_TRUE(road.settles());
    const auto totals = road.totals();
    EXPECT_FALSE(totals.verified.is_zero());
    EXPECT_EQ(totals.acknowledged, road.sim().totals().cumulative);
    EXPECT_TRUE(totals.abandoned.is_zero());
  }
}

// Every refusal runs against one road. Zero totals at the end show that no refusal reserved spend
// or booked anything.
TEST(ChatRoad, IntakeRefusalsLeaveNothingBehind) {
  struct Case {
    std::string body;
    http::Fields headers;
    unsigned status;
    std::string code;
  };
  // The unknown model is reported as model_not_found even with empty messages, while empty
  // messages under a known model is invalid_request. The largest max_tokens with n of 2 is refused
  // as invalid_request. An unknown agent header gives 403.
  const std::vector<Case> cases = {
      {"[1,2]", {}, 400, "invalid_request"},
      {"not json", {}, 400, "invalid_request"},
      {R"({"messages":[]})", {}, 400, "invalid_request"},
      {chat_body("x", R"("stream":"true")"), {}, 400, "invalid_request"},
      {chat_body("x", R"("n":0)"), {}, 400, "invalid_request"},
      {R"({"model":"no-such-model","messages":[]})", {}, 400, "model_not_found"},
      {chat_body("x", R"("max_tokens":18446744073709551615,"n":2)"), {}, 400, "invalid_request"},
      {chat_body("x"), {{"x-talvo-agent", "nobody"}}, 403, "forbidden"},
  };
  ChatRoad road;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = road.chat(c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_code(answer), c.code) << answer.body;
  }
  EXPECT_EQ(road.totals(), LedgerTotals{});
  EXPECT_TRUE(road.settles());
}

// Calls process_chat directly with a body error, skipping HTTP.
TEST(ChatRoad, OversizedBodyIsRefusedBeforeTheAgentIsKnown) {
  ChatRoad road;
  const std::string_view nobody = "nobody";
  talvo::expected<std::string, http::BodyError> too_large =
      talvo::unexpected(http::BodyError{http::BodyErrorKind::too_large, "too large"});
  // The agent header names an agent that does not exist, yet the answer is PayloadTooLarge, not
  // forbidden, so the body size is checked first.
  auto answer = road.run(process_chat(road.context(), AgentHeaders{std::nullopt, nobody}, std::move(too_large)));
  ASSERT_TRUE(std::holds_alternative<ApiError>(answer));
  EXPECT_EQ(std::get<ApiError>(answer), api_error(ErrorCode::PayloadTooLarge, "the request body is too large"));
}

// With the agent's third setting at MicroUsd(10), the request is refused with 429.
TEST(ChatRoad, HardCapRefusesWhatCouldPassIt) {
  ChatRoad road(one_agent({"default", std::nullopt, protocol::MicroUsd(10), true, std::nullopt}));
  auto answer = road.chat(chat_body("hello"));
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(error_code(answer), "daily_cap_reached");
  // No chat call reached the simulator, so the refusal came before anything was sent.
  for (const auto& record : road.sim().records()) EXPECT_NE(record.path, "/v1/chat/completions");
}

TEST(ChatRoad, GatewayFaultsEndTheRecordAsTheyMust) {
  struct Case {
    std::string scenario;
    bool stream;
    unsigned status;
    std::string code;  // of the error answer, the daemon's or the gateway's
    bool abandoned;    // the worst case booked as abandoned
    bool verified;     // a charge verified
  };
  // After the headers have gone out (status 200), a dropped or oversized stream can only end the
  // record as abandoned at the worst case. A negative charge is refused with 502 and also
  // abandoned. Overcharge and huge_charge leave both verified and abandoned at zero.
  const std::vector<Case> cases = {
      {"server_error", false, 500, "internal", false, false},
      {"payment_required_always", false, 402, "receipt_behind", false, false},
      {"overclaim:5", false, 200, "", false, true},
      {"overcharge", false, 200, "", false, false},
      {"negative_charge", false, 502, "charge_mismatch", true, false},
      {"huge_charge", false, 200, "", false, false},
      {"drop_stream", true, 200, "", true, false},
      {"oversized_event", true, 200, "", true, false},
      {"invalid_utf8", true, 200, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ChatRoad road;
    auto answer = road.chat(with_scenario(c.scenario, c.stream ? R"("stream":true)" : ""));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_code(answer), c.code) << answer.body;
    // This runs first, so totals are read only once nothing is pending.
    expect_books_agree(road);
    const auto totals = road.totals();
    EXPECT_EQ(!totals.abandoned.is_zero(), c.abandoned);
    EXPECT_EQ(!totals.verified.is_zero(), c.verified);
    // A refused charge or claim is never acknowledged.
    if (c.scenario != "invalid_utf8") {
      EXPECT_TRUE(totals.acknowledged.is_zero());
    }
  }
}

// The overclaim scenario verifies a charge but refuses its claim, so the acknowledged total stays
// at zero.
TEST(ChatRoad, AcceptedClaimIsSignedIntoTheNextSend) {
  ChatRoad road;
  // A charge verified while its claim was refused: the ledger can account for a claim of it.
  ASSERT_EQ(road.chat(with_scenario("overclaim")).status, 200u);
  const auto verified = road.totals().verified;
  ASSERT_TRUE(road.totals().acknowledged.is_zero());
  // payment_required:0 makes the simulator answer 402 once. The daemon sends again, signing a
  // receipt for the amount it had verified.
  auto answer = road.chat(with_scenario("payment_required:0"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  expect_books_agree(road);
  const auto records = road.sim().records();
  ASSERT_GE(records.size(), 3u);
  // The records show the 402 just before the final send. That final send carries a receipt equal
  // to the verified total.
  EXPECT_EQ(records[records.size() - 2].status, 402u);
  EXPECT_EQ(records.back().receipt, verified);
  EXPECT_EQ(road.totals().last_sent, verified);
}

// A claimed amount far above anything verified is refused with 502, and the ledger stays empty.
TEST(ChatRoad, ClaimAboveTheBooksIsRefused) {
  ChatRoad road;
  auto answer = road.chat(with_scenario("payment_required:1000000000000000000"));
  EXPECT_EQ(answer.status, 502u) << answer.body;
  EXPECT_EQ(error_code(answer), "charge_mismatch");
  EXPECT_EQ(road.totals(), LedgerTotals{});
  EXPECT_TRUE(road.settles());
}

// With 2 in the scenario's second member, the request is priced again and still answers 200. With
// 3, it ends in 409 price_changed and books nothing.
TEST(ChatRoad, PriceChangesArePricedAgainAtMostThreeRounds) {
  {
    ChatRoad road;
    road.sim().set_scenario(gateway_sim::ScenarioTarget::chat, {{gateway_sim::ScenarioKind::price_changed, {}}, 2});
    auto answer = road.chat(chat_body("hello"));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_TRUE(road.settles());
  }
  {
    ChatRoad road;
    road.sim().set_scenario(gateway_sim::ScenarioTarget::chat, {{gateway_sim::ScenarioKind::price_changed, {}}, 3});
    auto answer = road.chat(chat_body("hello"));
    EXPECT_EQ(answer.status, 409u) << answer.body;
    EXPECT_EQ(error_code(answer), "price_changed");
    EXPECT_EQ(road.totals(), LedgerTotals{});
    EXPECT_TRUE(road.settles());
  }
}

TEST(ChatRoad, GatewayThatCannotBeReachedChargesNothing) {
  // A port that was bound and closed again: nothing listens there.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  // The gateway URL points at the closed port, while the simulator still runs unused.
  ChatRoad road(one_agent(), no_policies(), "http://127.0.0.1:" + std::to_string(port));
  // Prices come first; without them nothing is sent.
  auto answer = road.chat(chat_body("hello"));
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(error_code(answer), "gateway_unavailable");
  EXPECT_EQ(road.totals(), LedgerTotals{});
}

// The client gives up after 1.5 s. The stalled relay must then end its record by itself.
TEST(ChatRoad, StalledStreamEndsWhenTheAgentLeaves) {
  ChatRoad road;
  gateway_sim_testing::CallLimits limits;
  limits.deadline = std::chrono::milliseconds(1500);
  auto answer = road.chat(with_scenario("stall_stream", R"("stream":true)"), {}, limits);
  EXPECT_FALSE(answer.complete);
  ASSERT_TRUE(road.settles());
  // Since no charge ever came, the worst case is booked as abandoned.
  EXPECT_FALSE(road.totals().abandoned.is_zero());
}

TEST(ChatRoad, ReceiptDeliversTheAcknowledgedTotal) {
  ChatRoad road;
  ASSERT_EQ(road.chat(chat_body("one")).status, 200u);
  // The chat request carried the receipt of before its charge; only a receipt carries the new one.
  EXPECT_LT(road.totals().last_sent, road.totals().acknowledged);
  // With an idle time of 0 s a receipt is due, because last_sent is behind. With 3600 s it is not
  // due, since the last activity was just now.
  EXPECT_TRUE(idle_receipt_due(road.context(), Seconds(0), std::chrono::steady_clock::now()));
  EXPECT_FALSE(idle_receipt_due(road.context(), Seconds(3600), std::chrono::steady_clock::now()));
  auto sent = road.run(send_receipt(road.context()));
  ASSERT_TRUE(sent) << sent.error().chain_text();
  EXPECT_EQ(road.totals().last_sent, road.totals().acknowledged);
  EXPECT_EQ(road.sim().totals().accepted_receipt, road.totals().acknowledged);
  // Once last_sent has caught up, nothing is due even at 0 s.
  EXPECT_FALSE(idle_receipt_due(road.context(), Seconds(0), std::chrono::steady_clock::now()));
}

// The module's check function always returns -7. The daemon answers 403 and puts that code in the
// message.
TEST(ChatRoad, PolicyDeniesWithItsCode) {
  const std::string module = R"((module
    (memory (export "memory") 1)
    (func (export "alloc") (param i32) (result i32) i32.const 0)
    (func (export "check") (param i32 i32) (result i32) i32.const -7)))";
  auto policy = compile_policy({reinterpret_cast<const std::uint8_t*>(module.data()), module.size()});
  ASSERT_TRUE(policy) << policy.error().chain_text();
  NameMap<std::shared_ptr<const Policy>> policies;
  policies.emplace("default", std::make_shared<const Policy>(std::move(*policy)));
  ChatRoad road(one_agent(), std::move(policies));
  auto answer = road.chat(chat_body("hello"));
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(json_of(answer.body)["error"]["message"], "the policy for agent default denied this request (code -7)")
      << answer.body;
  // Empty AgentHeaders resolves to the agent named default, as the message shows. The policy
  // refuses before anything is booked.
  auto direct = road.run(process_chat(road.context(), AgentHeaders{}, std::string(chat_body("hello"))));
  ASSERT_TRUE(std::holds_alternative<ApiError>(direct));
  EXPECT_EQ(std::get<ApiError>(direct).message, "the policy for agent default denied this request (code -7)");
  EXPECT_EQ(road.totals(), LedgerTotals{});
}

TEST(ChatRoad, ReceiptRefusalsAreErrors) {
  struct Case {
    gateway_sim::ScenarioKind scenario;
    std::string error;
  };
  const std::vector<Case> cases = {
      {gateway_sim::ScenarioKind::server_error, "the gateway refused the receipt: 500 Internal Server Error"},
      {gateway_sim::ScenarioKind::payment_required_always, "the gateway kept asking for a newer receipt"},
  };
  for (const auto& c : cases) {
    ChatRoad road;
    ASSERT_EQ(road.chat(chat_body("one")).status, 200u);
    const auto before = road.totals();
    // Only receipts are switched to the failing scenario, after the chat has already succeeded.
    road.sim().set_scenario(gateway_sim::ScenarioTarget::receipts, {{c.scenario, protocol::Wei(0)}, std::nullopt});
    auto sent = road.run(send_receipt(road.context()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().chain_text(), c.error);
    // A refused receipt leaves last_sent where it was, so a later receipt still covers the amount.
    EXPECT_EQ(road.totals().last_sent, before.last_sent);
  }
}

using ::talvo::testing::kEndlessStreamBytes;
using ::talvo::testing::kResidentMemoryTells;

// Reads this process's VmRSS figure, in KiB.
long resident_kib() { return ::talvo::testing::own_memory_kib("VmRSS"); }

// The client reads up to kEndlessStreamBytes and then stops. Resident growth may be at most the
// size of the answer in KiB plus 65536 KiB (64 MiB) of slack. The check runs only when
// kResidentMemoryTells is set.
TEST(ChatRoad, EndlessStreamIsRelayedInBoundedMemoryUntilTheAgentStops) {
  ChatRoad road;
  gateway_sim_testing::CallLimits limits;
  limits.max_body = kEndlessStreamBytes;
  limits.deadline = std::chrono::minutes(5);
  const long before = resident_kib();
  auto answer = road.chat(with_scenario("endless_stream", R"("stream":true)"), {}, limits);
  EXPECT_GE(answer.body.size(), limits.max_body);
  // The test's own copy of the answer is the only large buffer.
  if (kResidentMemoryTells) {
    EXPECT_LT(resident_kib() - before, static_cast<long>(answer.body.size() / 1024) + 64 * 1024);
  }
  answer.body.clear();
  ASSERT_TRUE(road.settles());
  EXPECT_FALSE(road.totals().abandoned.is_zero());
}

TEST(ChatRoad, IdleReceiptGoesOutOnceQuietAndTheTaskEndsAtShutdown) {
  ChatRoad road;
  ASSERT_EQ(road.chat(chat_body("one")).status, 200u);
  ShutdownSender shutdown;
  // An idle time of 1 s lets the task send its receipt soon after the chat goes quiet.
  auto task = boost::asio::co_spawn(road.io(), idle_receipt_task(road.context(), Seconds(1), shutdown.subscribe()),
                                    boost::asio::use_future);
  // The gateway books the receipt before its answer reaches the daemon, which only then records
  // the amount as sent: wait for both.
  bool delivered = false;
  // Polls for up to 20 s, 10 ms apart, until both the simulator's accepted receipt and the
  // ledger's last_sent equal the acknowledged total.
  for (int i = 0; i < 2000 && !delivered; ++i) {
    const auto totals = road.totals();
    delivered = road.sim().totals().accepted_receipt == totals.acknowledged && totals.last_sent == totals.acknowledged;
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(delivered);
  EXPECT_EQ(road.sim().totals().accepted_receipt, road.totals().acknowledged);
  EXPECT_EQ(road.totals().last_sent, road.totals().acknowledged);
  // The task must end within 20 s of the shutdown signal.
  shutdown.send();
  EXPECT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(ChatRoad, FinalReceiptIsSentOnlyWhenBehind) {
  ChatRoad road;
  road.run(send_final_receipt(road.context()));
  // With nothing acknowledged, the final receipt sends nothing, and not even a price call reaches
  // the simulator.
  EXPECT_EQ(road.sim().records().size(), 0u);
  ASSERT_EQ(road.chat(chat_body("one")).status, 200u);
  // After one paid chat the daemon is behind, so the final receipt brings last_sent and the
  // simulator up to the acknowledged total.
  road.run(send_final_receipt(road.context()));
  EXPECT_EQ(road.totals().last_sent, road.totals().acknowledged);
  EXPECT_EQ(road.sim().totals().accepted_receipt, road.totals().acknowledged);
}

}  // namespace
}  // namespace talvo::clientd::testing
