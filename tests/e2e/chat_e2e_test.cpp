// The main road end to end: the real daemon in front of the real gateway simulator.
#include "chat_daemon.h"

#include <talvo/testing/text.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::e2e {
namespace {

// A policy that denies every request with the code 7.
constexpr std::string_view kDenyingPolicy = R"((module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) i32.const 0)
  (func (export "check") (param i32 i32) (result i32) i32.const 7)))";

// Idle receipts after one second, an agent with a cap of one micro-dollar and one whose policy
// denies.
bool start_daemon(ChatDaemon& daemon) {
  const auto policy = daemon.write("deny.wat", kDenyingPolicy);
  return daemon.start(
      "idle_receipt_seconds = 1\n[agents.capped]\ndaily_cap_usd = \"0.000001\"\n"
      "[agents.denied]\npolicy = " +
      testing::toml_string(policy.string()) + "\n");
}

TEST(ChatEndToEnd, AnswersRefusalsFaultsAndTheBooksAtShutdown) {
  ChatDaemon daemon;
  ASSERT_TRUE(start_daemon(daemon)) << daemon.log();

  // A JSON chat: redacted before it leaves the machine.
  auto json = daemon.chat(chat_body("write to ann@example.com, card 4111 1111 1111 1111"));
  ASSERT_EQ(json.status, 200u) << json.body;
  EXPECT_TRUE(json.header("x-talvo-charge-wei"));
  const auto records = daemon.sim().records()["records"];
  ASSERT_FALSE(records.empty());
  const std::string received = records.back()["body"];
  EXPECT_EQ(received.find("ann@example.com"), std::string::npos) << received;
  EXPECT_EQ(received.find("4111 1111 1111 1111"), std::string::npos) << received;

  // Streams, with and without the usage chunk.
  for (bool usage : {false, true}) {
    std::string extra = R"("stream":true)";
    if (usage) extra += R"(,"stream_options":{"include_usage":true})";
    auto stream = daemon.chat(chat_body("stream please", extra));
    EXPECT_EQ(stream.status, 200u);
    EXPECT_EQ(stream.header("content-type").value_or(""), "text/event-stream; charset=utf-8");
    EXPECT_EQ(stream.body.find("talvo-charge"), std::string::npos);
    EXPECT_EQ(stream.body.find("\"prompt_tokens\"") != std::string::npos, usage);
  }

  struct Case {
    std::string body;
    http::Fields headers;
    unsigned status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {chat_body("hi"), {{"x-talvo-agent", "capped"}}, 429, "daily_cap_reached"},
      {chat_body("hi"), {{"x-talvo-agent", "denied"}}, 403, "policy_denied"},
      {scenario_body("overclaim"), {}, 200, ""},
      {scenario_body("payment_required:0"), {}, 200, ""},
      {scenario_body("payment_required_always"), {}, 402, "receipt_behind"},
      {scenario_body("overcharge"), {}, 200, ""},
      {scenario_body("server_error"), {}, 500, "internal"},
      {scenario_body("drop_stream", R"("stream":true)"), {}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = daemon.chat(c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_code(answer), c.code) << answer.body;
  }
  ASSERT_TRUE(daemon.sim().set_scenario("price_changed", 2));
  EXPECT_EQ(daemon.chat(chat_body("again")).status, 200u);

  // Idle: the acknowledged total goes out on its own (idle_receipt_seconds = 1).
  EXPECT_TRUE(eventually([&] {
    const auto books = daemon.sim().records();
    return amount(books["accepted_receipt_wei"]) != 0 &&
           amount(books["accepted_receipt_wei"]) == amount(books["cumulative_wei"]);
  }));

  // A last charge, then Ctrl-C: the final receipt and the state file.
  ASSERT_EQ(daemon.chat(chat_body("last")).status, 200u);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  const auto state = daemon.state();
  const auto books = daemon.sim().records();
  EXPECT_EQ(amount(state["verified"]), amount(books["cumulative_wei"]));
  EXPECT_EQ(amount(state["acknowledged"]), amount(books["cumulative_wei"]));
  EXPECT_EQ(amount(state["last_sent"]), amount(state["acknowledged"]));
  EXPECT_EQ(amount(books["accepted_receipt_wei"]), amount(state["acknowledged"]));
  EXPECT_NE(amount(state["abandoned"]), 0u);  // the dropped stream
  expect_books_balance(daemon, true);
}

}  // namespace
}  // namespace talvo::e2e
