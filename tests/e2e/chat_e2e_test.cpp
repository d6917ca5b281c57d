// The main road end to end: the real daemon in front of the real gateway simulator.
#include "daemon_process.h"

#include <talvo/gateway_sim_testing/http_call.h>
#include <talvo/gateway_sim_testing/signed_call.h>
#include <talvo/gateway_sim_testing/sim_process.h>
#include <talvo/protocol/amount.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talvo::e2e {
namespace {

using gateway_sim_testing::HttpAnswer;
using gateway_sim_testing::HttpCall;
using gateway_sim_testing::SimulatorProcess;

// A policy that denies every request with the code 7.
constexpr std::string_view kDenyingPolicy = R"((module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) i32.const 0)
  (func (export "check") (param i32 i32) (result i32) i32.const 7)))";

// The simulator and the daemon in front of it, idle receipts after one second, an agent with a
// cap of one micro-dollar and one whose policy denies.
class Daemon {
 public:
  Daemon() {
    std::filesystem::create_directories(dir_.path() / "sim");
    auto simulator = SimulatorProcess::start({deployment(), master(), folder_.key_file(), {}, dir_.path() / "sim"});
    if (!simulator) return;
    sim_.emplace(std::move(*simulator));
    const auto policy = dir_.write("deny.wat", kDenyingPolicy);
    folder_.write_config(sim_->base_url(),
                         "idle_receipt_seconds = 1\n[agents.capped]\ndaily_cap_usd = \"0.000001\"\n"
                         "[agents.denied]\npolicy = \"" +
                             policy.string() + "\"\n");
    auto daemon = DaemonProcess::start(folder_);
    if (daemon) daemon_.emplace(std::move(*daemon));
  }

  bool ready() const { return sim_ && daemon_; }
  const SimulatorProcess& sim() const { return *sim_; }
  std::string log() const { return daemon_ ? daemon_->log() : ""; }
  int stop() { return daemon_->stop(); }
  nlohmann::json state() const { return nlohmann::json::parse(file_text(folder_.state_file()), nullptr, false); }

  HttpAnswer chat(std::string body, http::Fields headers = {}) const {
    HttpCall call{"POST", "/v1/chat/completions", std::move(headers), std::move(body)};
    call.headers.push_back({"content-type", "application/json"});
    return gateway_sim_testing::call(daemon_->endpoint(), call);
  }

 private:
  talvo::testing::TempDir dir_;
  DaemonFolder folder_{dir_.path() / "daemon"};
  std::optional<SimulatorProcess> sim_;
  std::optional<DaemonProcess> daemon_;
};

std::string chat_body(std::string_view prompt, std::string_view extra = "") {
  return gateway_sim_testing::chat_body(prompt, extra);
}

std::string scenario(std::string_view name, std::string_view extra = "") {
  std::string members = "\"sim_scenario\":\"" + std::string(name) + "\"";
  if (!extra.empty()) members += "," + std::string(extra);
  return chat_body("hello", members);
}

std::string error_code(const HttpAnswer& answer) {
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return "";
  return body["error"].value("code", "");
}

protocol::U128 amount(const nlohmann::json& value) {
  return value.is_string() ? protocol::parse_u128_decimal(value.get<std::string>()).value_or(0) : 0;
}

// Waits (up to 20 s) for `done`.
template <class Done>
bool eventually(const Done& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChatEndToEnd, AnswersRefusalsFaultsAndTheBooksAtShutdown) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();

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
      {scenario("overclaim"), {}, 200, ""},
      {scenario("payment_required:0"), {}, 200, ""},
      {scenario("payment_required_always"), {}, 402, "receipt_behind"},
      {scenario("overcharge"), {}, 200, ""},
      {scenario("server_error"), {}, 500, "internal"},
      {scenario("drop_stream", R"("stream":true)"), {}, 200, ""},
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
}

}  // namespace
}  // namespace talvo::e2e
