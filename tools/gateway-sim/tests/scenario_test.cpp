// Each scenario plays the fault it names, chosen by the request (header or body member) or set
// standing for the next requests.
#include "sim_test_support.h"

#include <talvo/utf8.h>

#include <chrono>

namespace talvo::gateway_sim_testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class Scenarios : public SimulatorTest {
 protected:
  // A chat body that asks for `scenario` itself.
  static std::string asking(std::string_view scenario) {
    // The scenario goes into the body's sim_scenario member; for example, asking("overclaim") adds
    // "sim_scenario":"overclaim" after the messages.
    return chat_body("fault please", std::string(R"("sim_scenario":")") + std::string(scenario) + "\"");
  }

  // The same chat body, asking for `scenario` by the request header.
  HttpAnswer chat_as(std::string_view scenario, SignedCallOptions options = {}) {
    HttpCall request = signed_call(signer_, "/v1/chat/completions", chat_body("fault please"), options);
    request.headers.push_back({"x-talvo-sim-scenario", std::string(scenario)});
    return send(request);
  }

  // Gives an empty code, instead of throwing, when the body is not a JSON object.
  std::string code_of(const HttpAnswer& answer) {
    Json body = Json::parse(answer.body, nullptr, false);
    return body.is_object() ? body["error"].value("code", "") : "";
  }
};

TEST_F(Scenarios, PaymentRequiredAsksForTheClaimUntilTheReceiptReachesIt) {
  ASSERT_EQ(chat(chat_body("first")).status, 200u);
  protocol::Wei cumulative = sim_->totals().cumulative;
  HttpAnswer asked = chat(asking("payment_required:7"));
  EXPECT_EQ(asked.status, 402u);
  EXPECT_EQ(code_of(asked), "receipt_behind");
  // payment_required:7 claims 7 wei over the booked total, and a receipt for that claim then lets
  // the same request through.
  std::string claim = cumulative.saturating_add(protocol::Wei(7)).to_string();
  EXPECT_EQ(asked.header("x-talvo-cumulative-wei"), claim);
  SignedCallOptions caught_up;
  caught_up.receipt = *protocol::Wei::parse(claim);
  EXPECT_EQ(chat(asking("payment_required:7"), caught_up).status, 200u);
  // payment_required_always refuses even a receipt that reaches the claim.
  EXPECT_EQ(chat(asking("payment_required_always"), caught_up).status, 402u);
}

TEST_F(Scenarios, PriceChangedRaisesTheRateOfThePriceList) {
  HttpAnswer changed = chat(asking("price_changed"));
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(code_of(changed), "price_changed");
  auto list = protocol::deserialize_pricing_response(send({"GET", "/v1/pricing", {}, {}}).body);
  ASSERT_TRUE(list.has_value());
  // The rate rises by 1%, rounded down by integer division: a rate of 2,000,000,000 micros would
  // become 2,020,000,000.
  protocol::MicroUsd raised(gateway_sim::kDefaultUsdPerEthMicros + gateway_sim::kDefaultUsdPerEthMicros / 100);
  EXPECT_EQ(list->usd_per_eth_micros, raised);
  // The raise persists: a request still sending the old rate is refused, while one with the raised
  // rate passes.
  EXPECT_EQ(chat(chat_body("old rate")).status, 409u);
  SignedCallOptions new_rate;
  new_rate.rate = raised;
  EXPECT_EQ(chat(chat_body("new rate"), new_rate).status, 200u);
}

TEST_F(Scenarios, ServerErrorAnswers500WithTheErrorBody) {
  HttpAnswer answer = chat_as("server_error");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(code_of(answer), "internal");
}

TEST_F(Scenarios, BrokenAnswersEndEarlyAndAreNotBooked) {
  struct Case {
    std::string scenario;
    bool stream;
    bool stalls;
  };
  for (const Case& c : {Case{"drop_stream", false, false}, Case{"drop_stream", true, false},
                        Case{"stall_stream", false, true}, Case{"stall_stream", true, true}}) {
    SignedCallOptions options;
    options.stream = c.stream;
    // Stalled answers get a 500 ms deadline so the test ends soon. Dropped ones get 5 s, so that
    // only the broken connection ends them.
    HttpAnswer answer = chat(asking(c.scenario), options, {c.stalls ? 500ms : 5000ms});
    SCOPED_TRACE(c.scenario + (c.stream ? " streamed" : " as JSON"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.complete);
    EXPECT_FALSE(answer.body.empty());
    // Only the stalled cases may end in a timeout; a dropped connection must give some other
    // error.
    EXPECT_EQ(answer.error.find("timed out") != std::string::npos || answer.error.find("timeout") != std::string::npos,
              c.stalls)
        << answer.error;
    if (c.stream) {
      // A broken stream never carries the charge comment.
      EXPECT_EQ(answer.body.find("talvo-charge"), std::string::npos);
    }
  }
  // No broken answer was booked.
  EXPECT_EQ(sim_->totals().cumulative, protocol::Wei(0));
}

TEST_F(Scenarios, FalseChargesAreReportedButNotBooked) {
  HttpAnswer honest = chat(chat_body("fault please"));
  // The honest charge is the yardstick for the false ones, and chat_as sends the same body.
  std::string charge(honest.header("x-talvo-charge-wei").value_or(""));
  protocol::Wei booked = sim_->totals().cumulative;
  struct Case {
    std::string scenario;
    std::string charge;
    std::string cumulative;
  };
  std::string max = protocol::Wei::max().to_string();
  // overcharge reports one wei over the honest charge and a total that would include it.
  // negative_charge reports the charge negated with the total unchanged. huge_charge reports the
  // largest Wei for both.
  std::vector<Case> cases{
      {"overcharge", protocol::Wei::parse(charge)->saturating_add(protocol::Wei(1)).to_string(),
       booked.saturating_add(*protocol::Wei::parse(charge)).saturating_add(protocol::Wei(1)).to_string()},
      {"negative_charge", "-" + charge, booked.to_string()},
      {"huge_charge", max, max},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = chat_as(c.scenario);
    EXPECT_EQ(answer.status, 200u) << c.scenario;
    EXPECT_EQ(answer.header("x-talvo-charge-wei"), c.charge) << c.scenario;
    EXPECT_EQ(answer.header("x-talvo-cumulative-wei"), c.cumulative) << c.scenario;
    EXPECT_FALSE(sim_->records().back().booked);
  }
  // Since none was booked, the total is still what it was after the honest request.
  EXPECT_EQ(sim_->totals().cumulative, booked);

  // The stream carries the false charge in its comment, as the daemon reads it.
  SignedCallOptions streamed;
  streamed.stream = true;
  auto blocks = blocks_of(chat_as("negative_charge", streamed).body);
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[blocks.size() - 2], ": talvo-charge wei=-" + charge + " cumulative=" + booked.to_string() + "\n\n");
  // charge_comment gives nothing for a negative charge.
  EXPECT_FALSE(protocol::charge_comment(bytes_of(blocks[blocks.size() - 2])).has_value());
}

TEST_F(Scenarios, OverclaimBooksTheChargeAndClaimsOneWeiMore) {
  HttpAnswer answer = chat(asking("overclaim"));
  protocol::Wei charge = *protocol::Wei::parse(answer.header("x-talvo-charge-wei").value_or(""));
  // This is the fixture's first chat, so the booked total is the charge alone, while the header
  // claims one wei more.
  EXPECT_EQ(sim_->totals().cumulative, charge);
  EXPECT_EQ(answer.header("x-talvo-cumulative-wei"), charge.saturating_add(protocol::Wei(1)).to_string());
}

TEST_F(Scenarios, MalformedStreamsBreakTheDaemonsReading) {
  SignedCallOptions streamed;
  streamed.stream = true;
  HttpAnswer oversized = chat(asking("oversized_event"), streamed);
  // The answer itself arrives whole; only one of its events is too large.
  EXPECT_TRUE(oversized.complete);
  protocol::SseDecoder decoder;
  // All but the event's end: the daemon reads in pieces, so it holds this much before the end comes.
  ASSERT_TRUE(oversized.body.ends_with("\n\n"));
  decoder.feed(oversized.body.substr(0, oversized.body.size() - 2));
  auto first = decoder.next_block();  // the role chunk
  ASSERT_TRUE(first.has_value());
  auto second = decoder.next_block();
  EXPECT_FALSE(second.has_value()) << "an event over the limit";

  for (bool stream : {false, true}) {
    SignedCallOptions options;
    options.stream = stream;
    HttpAnswer invalid = chat(asking("invalid_utf8"), options);
    EXPECT_EQ(invalid.status, 200u);
    // invalid_utf8 answers 200 with a body that is not valid UTF-8, both streamed and as JSON.
    EXPECT_FALSE(is_valid_utf8(invalid.body)) << (stream ? "streamed" : "as JSON");
  }
}

TEST_F(Scenarios, EndlessAnswersGoOnUntilTheClientStops) {
  constexpr std::size_t kEnough = 8 * 1024 * 1024;
  for (bool stream : {false, true}) {
    SignedCallOptions options;
    options.stream = stream;
    // max_body is 8 MiB and keep_body unlimited, so reading stops with all of it kept and the
    // answer incomplete; 10 s bounds the wait.
    HttpAnswer answer = chat(asking("endless_stream"), options, {10'000ms, kEnough});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.complete);
    EXPECT_GE(answer.body.size(), kEnough) << answer.error;
  }
}

TEST_F(Scenarios, HeldStreamsWaitAfterTheirFirstEventUntilTheirBatchHasBegun) {
  SignedCallOptions options;
  options.stream = true;
  // Alone, the first of a batch of two never gets past its first event; the client gives up.
  HttpAnswer alone = chat(asking("held_stream:2"), options, {1'000ms});
  EXPECT_EQ(alone.status, 200u);
  EXPECT_FALSE(alone.complete);
  // Only the first event arrived before the 1 s deadline.
  EXPECT_EQ(blocks_of(alone.body).size(), 1u) << alone.body;
  // The second completes the batch and is answered whole; a batch of one is never held.
  for (std::string_view scenario : {"held_stream:2", "held_stream"}) {
    HttpAnswer held = chat(asking(scenario), options);
    EXPECT_TRUE(held.complete) << held.error;
    EXPECT_NE(held.body.find(": talvo-charge wei="), std::string::npos) << held.body;
  }
}

TEST_F(Scenarios, StandingScenarioServesItsTimesThenStops) {
  // server_error stands for the next two chat requests that choose no scenario of their own.
  sim_->set_scenario(gateway_sim::ScenarioTarget::chat, {{gateway_sim::ScenarioKind::server_error, std::nullopt}, 2});
  EXPECT_EQ(chat(chat_body("a")).status, 500u);
  EXPECT_EQ(chat(asking("normal")).status, 200u);  // its own choice uses up nothing
  EXPECT_EQ(chat(chat_body("b")).status, 500u);
  // After two uses, the standing scenario has run out.
  EXPECT_EQ(chat(chat_body("c")).status, 200u);

  // The scenario set here applies to the next chat, as that chat's record shows.
  HttpAnswer set = send({"POST", "/admin/scenario", {}, R"({"scenario":"overcharge:5","times":1})"});
  ASSERT_EQ(set.status, 200u) << set.body;
  HttpAnswer over = chat(chat_body("d"));
  EXPECT_EQ(sim_->records().back().scenario, "overcharge:5");
  EXPECT_NE(over.header("x-talvo-charge-wei"), std::nullopt);
  // drop_stream cannot stand for receipts, and an unknown name is refused.
  EXPECT_EQ(send({"POST", "/admin/scenario", {}, R"({"scenario":"drop_stream","on":"receipts"})"}).status, 400u);
  EXPECT_EQ(send({"POST", "/admin/scenario", {}, R"({"scenario":"nonsense"})"}).status, 400u);

  Json records = Json::parse(send({"GET", "/admin/records", {}, {}}).body);
  // The admin records report the same total as totals().
  EXPECT_EQ(records["cumulative_wei"], sim_->totals().cumulative.to_string());
  EXPECT_EQ(records["records"].back()["scenario"], "overcharge:5");
}

}  // namespace
}  // namespace talvo::gateway_sim_testing
