// Reading the gateway's price list as the price cache does every 600 seconds: 50 models in the
// gateway's pretty-printed form, a fifth of them with long-context prices, with a chainlink rate
// source and a member the daemon does not define on every model. Also the 409 error body that
// the chat handler reads before it prices a request again.
#include <talvo/protocol/gateway_error.h>
#include <talvo/protocol/pricing.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace {

using namespace talvo::protocol;

std::string price_list(std::size_t models) {
  std::string body = R"({
  "chain_id": 8453,
  "vault": "0x5fbdb2315678afecb367f032d93f642f64180aa3",
  "usd_per_eth_micros": "3120450000",
  "rate": {
    "source": "chainlink",
    "feed": "ETH / USD",
    "round_id": "110680464442257320247",
    "updated_at": 1718000000
  },
  "models": {)";
  const char* providers[] = {"openai", "anthropic", "google", "meta-llama", "mistralai"};
  for (std::size_t i = 0; i < models; ++i) {
    body += fmt::format(R"({}
    "{}/model-{}-2024-{:02}-{:02}": {{
      "provider": "{}",
      "input_micros_per_mtok": "{}",
      "output_micros_per_mtok": "{}",
      "context_window": 128000)",
                        i == 0 ? "" : ",", providers[i % 5], i, i % 12 + 1, i % 28 + 1, providers[i % 5],
                        150000 + 50000 * i, 600000 + 200000 * i);
    if (i % 5 == 1) {
      body += fmt::format(R"(,
      "long_context": {{
        "above_input_tokens": 200000,
        "input_micros_per_mtok": "{}",
        "output_micros_per_mtok": "{}"
      }})",
                          300000 + 100000 * i, 900000 + 300000 * i);
    }
    body += "\n    }";
  }
  return body + "\n  }\n}\n";
}

void BM_DeserializePricingResponse(benchmark::State& state) {
  const std::string body = price_list(static_cast<std::size_t>(state.range(0)));
  if (!deserialize_pricing_response(body)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(deserialize_pricing_response(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_ParseGatewayErrorBody(benchmark::State& state) {
  const std::string body = R"({"error":{"code":"price_changed","message":"prices changed; price the request again"}})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_gateway_error_body(body));
}

BENCHMARK(BM_DeserializePricingResponse)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseGatewayErrorBody)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
