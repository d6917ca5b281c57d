// A signed chat request is answered as the gateway answers: a JSON body with the charge headers,
// or an event stream with the usage chunk and the charge comment; the charge is the price of
// the usage it reports, the cumulative total grows by it, and the request is recorded as received.
#include "sim_test_support.h"

namespace talvo::gateway_sim_testing {
namespace {

using Json = nlohmann::ordered_json;

class Chat : public SimulatorTest {};

TEST_F(Chat, JsonAnswerChargesThePriceOfItsUsageAndRecordsTheRequest) {
  std::string body = chat_body("my card is [card]");
  HttpAnswer first = chat(body);
  ASSERT_EQ(first.status, 200u) << first.body;
  Json answer = Json::parse(first.body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "Echo: my card is [card]");
  protocol::TokenUsage usage = usage_of_json(first.body);
  // Prompt tokens are one per four bytes of the request body, rounded up: an 81-byte body gives
  // (81 + 3) / 4 = 21.
  EXPECT_EQ(usage.prompt_tokens, (body.size() + 3) / 4);
  // Completion tokens are rounded up the same way: (23 + 3) / 4 = 6.
  EXPECT_EQ(usage.completion_tokens, 6u);  // 23 characters
  std::string charge = protocol::format_u128(default_price_of(usage));
  EXPECT_EQ(first.header("x-talvo-charge-wei"), charge);
  // On a fresh simulator the cumulative total is this first charge alone.
  EXPECT_EQ(first.header("x-talvo-cumulative-wei"), charge);

  HttpAnswer second = chat(body);
  ASSERT_EQ(second.status, 200u);
  // The same body costs the same again, so the total doubles.
  std::string twice = protocol::format_u128(2 * default_price_of(usage));
  EXPECT_EQ(second.header("x-talvo-cumulative-wei"), twice);
  EXPECT_EQ(sim_->totals().cumulative.to_string(), twice);

  auto records = sim_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].body, body);
  EXPECT_EQ(http::find_field(records[0].headers, "x-talvo-sub-account"), protocol::format_address(signer_.sub_account));
  EXPECT_EQ(records[0].charge_wei, charge);
  EXPECT_TRUE(records[0].booked);
  EXPECT_FALSE(records[0].stream);
  // The worst case the daemon holds pending: a token per 3 bytes in, 4,096 out.
  const protocol::TokenUsage worst{(body.size() + 2) / 3, 4096};
  // (body.size() + 2) / 3 rounds up, so a 90-byte body is held as 30 input tokens.
  EXPECT_EQ(records[0].worst_case_wei, protocol::Wei(default_price_of(worst)));
}

TEST_F(Chat, StreamCarriesTheUsageChunkThenTheChargeComment) {
  HttpAnswer answer = streamed_chat(chat_body("stream me a short answer please"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  auto blocks = blocks_of(answer.body);
  // At least one content chunk comes first, then the usage chunk, the charge comment and [DONE] as
  // the last three blocks.
  ASSERT_GE(blocks.size(), 4u);
  EXPECT_EQ(blocks.back(), "data: [DONE]\n\n");
  auto charge = protocol::charge_comment(bytes_of(blocks[blocks.size() - 2]));
  ASSERT_TRUE(charge.has_value()) << blocks[blocks.size() - 2];
  auto usage_chunk = Json::parse(*protocol::event_data(bytes_of(blocks[blocks.size() - 3])));
  EXPECT_TRUE(usage_chunk["choices"].empty());
  auto usage = protocol::usage_tokens(usage_chunk);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(charge->wei.value(), default_price_of(*usage));
  // On a fresh simulator the cumulative total equals this one charge.
  EXPECT_EQ(charge->cumulative, charge->wei);

  std::string text;
  // Stops before the last three blocks, so only content chunks are joined into the echoed text.
  for (std::size_t i = 0; i + 3 < blocks.size(); ++i) {
    auto chunk = Json::parse(*protocol::event_data(bytes_of(blocks[i])));
    if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].contains("content"))
      text += chunk["choices"][0]["delta"]["content"].get<std::string>();
  }
  EXPECT_EQ(text, "Echo: stream me a short answer please");
  EXPECT_TRUE(sim_->records().back().stream);
}

TEST_F(Chat, RefusesWhatTheGatewayCannotServe) {
  struct Case {
    std::string body;
    SignedCallOptions options;
    unsigned status;
    std::string code;
  };
  // The cases, in order: a body that is not an object, an unknown model, a negative max_tokens, a
  // rate that differs from the price list, no rate at all, and an unknown scenario name.
  std::vector<Case> cases{
      {"[1,2]", {}, 400, "invalid_request"},
      {R"({"model":"no-such-model","messages":[]})", {}, 400, "model_not_found"},
      {chat_body("x", R"("max_tokens":-1)"), {}, 400, "invalid_request"},
      {chat_body("x"), {protocol::Wei(0), protocol::MicroUsd(1), false, std::nullopt}, 409, "price_changed"},
      {chat_body("x"), {protocol::Wei(0), std::nullopt, false, std::nullopt}, 400, "invalid_request"},
      {chat_body("x", R"("sim_scenario":"no_such_scenario")"), {}, 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = chat(c.body, c.options);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_NE(answer.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.body << " " << answer.body;
  }
  // None of the refused requests adds to the cumulative total.
  EXPECT_EQ(sim_->totals().cumulative, protocol::Wei(0));
}

TEST_F(Chat, ServesThePriceListAndNoAttestation) {
  HttpAnswer pricing = send({"GET", "/v1/pricing", {}, {}});
  ASSERT_EQ(pricing.status, 200u);
  auto list = protocol::deserialize_pricing_response(pricing.body);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  EXPECT_EQ(list->chain_id, signer_.deployment.chain_id);
  EXPECT_EQ(list->vault, protocol::format_address(signer_.deployment.vault));
  EXPECT_EQ(list->usd_per_eth_micros.value(), gateway_sim::kDefaultUsdPerEthMicros);
  EXPECT_EQ(list->models.at(std::string(gateway_sim::kDefaultModel)).price.input_micros_per_mtok.value(),
            gateway_sim::kDefaultInputMicrosPerMtok);

  // The in-process options set no attestation, so that endpoint answers 501. An unknown path gives
  // 404, and a GET on the chat path gives 405.
  EXPECT_EQ(send({"GET", "/v1/attestation?nonce=00", {}, {}}).status, 501u);
  EXPECT_EQ(send({"GET", "/v1/nothing", {}, {}}).status, 404u);
  EXPECT_EQ(send({"GET", "/v1/chat/completions", {}, {}}).status, 405u);
}

}  // namespace
}  // namespace talvo::gateway_sim_testing
