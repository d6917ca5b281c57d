// What the simulator's tests share: a simulator in-process serving the test signer, and the
// charge a request's reported usage is worth, worked out here from the default prices.
#pragma once

#include <talvo/gateway_sim_testing/in_process.h>
#include <talvo/gateway_sim_testing/signed_call.h>
#include <talvo/protocol/sse.h>
#include <talvo/protocol/tokens.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace talvo::gateway_sim_testing {

class SimulatorTest : public ::testing::Test {
 protected:
  explicit SimulatorTest(gateway_sim::SimulatorOptions options) : sim_(std::move(options)) {}
  SimulatorTest() : SimulatorTest(test_options(test_signer())) {}

  HttpAnswer send(const HttpCall& request, CallLimits limits = {}) { return call(sim_.endpoint(), request, limits); }

  HttpAnswer chat(std::string body, SignedCallOptions options = {}, CallLimits limits = {}) {
    return send(signed_call(signer_, "/v1/chat/completions", std::move(body), options), limits);
  }

  HttpAnswer streamed_chat(std::string body, SignedCallOptions options = {}, CallLimits limits = {}) {
    options.stream = true;
    return chat(std::move(body), options, limits);
  }

  TestSigner signer_ = test_signer();
  InProcessSimulator sim_;
};

// The wei that the usage of a JSON answer body is worth at the default prices and rate:
// ceil((prompt × 3,000,000 + completion × 15,000,000) × 10^12 / 3,000,000,000).
inline protocol::U128 default_price_of(const protocol::TokenUsage& usage) {
  protocol::U128 raw =
      protocol::U128(usage.prompt_tokens) * 3'000'000 + protocol::U128(usage.completion_tokens) * 15'000'000;
  protocol::U128 scaled = raw * 1'000'000'000'000ULL;
  return scaled / 3'000'000'000ULL + (scaled % 3'000'000'000ULL != 0 ? 1 : 0);
}

inline protocol::TokenUsage usage_of_json(const std::string& body) {
  auto usage = protocol::usage_tokens(nlohmann::ordered_json::parse(body));
  EXPECT_TRUE(usage.has_value()) << body;
  return usage.value_or(protocol::TokenUsage{});
}

// The blocks of an event stream, as the daemon's splitter cuts them; a failure fails the test.
inline std::vector<std::string> blocks_of(const std::string& stream) {
  protocol::SseDecoder decoder;
  decoder.feed(stream);
  std::vector<std::string> blocks;
  while (true) {
    auto block = decoder.next_block();
    if (!block) {
      ADD_FAILURE() << block.error().message();
      break;
    }
    if (!*block) break;
    blocks.emplace_back((*block)->begin(), (*block)->end());
  }
  return blocks;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace talvo::gateway_sim_testing
