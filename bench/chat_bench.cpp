// The chat road's own work, without the network: a 16 MiB request through intake (parse,
// redaction, members, estimate), pricing and signing (goal: at most 0.5 s), and the relay of one
// event of a stream (goal: at most 20 us added per event).
//
// Run by hand: build/release/bench/chat_bench
#include "bench_gateway.h"
#include "chat/intake.h"
#include "chat/pricing_round.h"
#include "chat/sse_relay.h"
#include "gateway/signed_request.h"
#include "ledger/in_flight.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using namespace talvo::clientd;
using talvo::clientd::bench::bench_gateway;
using talvo::protocol::MicroUsd;
using talvo::protocol::Wei;

// The model key "m" is the one that large_request and the relayed event both name; the rate of
// 3'000'000'000 micro-USD is 3,000 USD per ETH.
talvo::protocol::PricingResponse bench_prices() {
  talvo::protocol::PricingResponse prices;
  prices.usd_per_eth_micros = MicroUsd(3'000'000'000);
  prices.models["m"] = {"p", {MicroUsd(3'000'000), MicroUsd(15'000'000), std::nullopt}};
  return prices;
}

// One agent named "default", with no policies and no spend recorded; both benchmarks build their
// own copy.
std::shared_ptr<Agents> bench_agents() {
  std::map<std::string, AgentConfig> agents;
  agents.emplace("default", AgentConfig{"default", std::nullopt, std::nullopt, true, std::nullopt});
  return std::make_shared<Agents>(std::move(agents), NameMap<std::shared_ptr<const Policy>>{},
                                  std::map<std::string, DailySpend>{});
}

// A request of about 16 MiB: many user messages of ordinary prose with some personal data.
std::string large_request() {
  // The sentence is 91 bytes, so the loop below repeats it 721 times, giving 65,611 bytes of
  // content per message.
  const std::string sentence =
      "Please summarise the meeting notes and send them to ann@example.com before Friday, thanks. ";
  std::string content;
  while (content.size() < 64 * 1024) content += sentence;
  std::string body = R"({"model":"m","messages":[)";
  // The check runs before each append, so the body never passes 16 MiB less 1 KiB and leaves room
  // for the closing "]}". With about 65,640 bytes per message including its wrapper and comma,
  // this makes about 255 messages.
  for (int i = 0; body.size() + content.size() < 16 * 1024 * 1024 - 1024; ++i) {
    if (i > 0) body += ",";
    body += R"({"role":"user","content":")" + content + "\"}";
  }
  return body + "]}";
}

// Only the intake runs on the io_context, which no other thread drives; pricing and signing run on
// this thread after it.
void BM_LargeRequestIntake(benchmark::State& state) {
  boost::asio::io_context io;
  ChatContext context;
  context.agents = bench_agents();
  context.ledger = std::make_shared<SharedLedger>();
  context.gateway = bench_gateway(io);
  context.prices = std::make_shared<PriceCell>();
  context.redactor = std::make_shared<Redactor>();
  context.last_activity = std::make_shared<LastActivity>();
  const auto prices = bench_prices();
  const std::string body = large_request();
  for (auto _ : state) {
    auto intake = boost::asio::co_spawn(io, intake_chat(context, {}, body), boost::asio::use_future);
    // run() returns once the intake is done and leaves the context stopped, so each later
    // iteration needs restart(). Without it, run() would return at once and get() would wait on a
    // future nothing fills.
    io.restart();
    io.run();
    auto request = intake.get();
    if (!request) throw std::runtime_error(request.error().message);
    auto priced = price_request(*request, prices);
    if (!priced) throw std::runtime_error(priced.error().message);
    // The forwarded body is signed, not the raw one, so the signing cost covers what the intake
    // produced.
    auto signed_request = build_signed_request(*context.gateway, "/v1/chat/completions", *request->forwarded_body,
                                               Wei(0), false, prices.usd_per_eth_micros);
    benchmark::DoNotOptimize(signed_request);
  }
  // The raw body's bytes times the iterations, so the report reads as request throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LargeRequestIntake)->Unit(benchmark::kMillisecond);

// One content chunk of a stream as gateways send them, relayed: split, parsed, counted, queued.
void BM_RelayOneEvent(benchmark::State& state) {
  auto ledger = std::make_shared<SharedLedger>();
  auto agents = bench_agents();
  const AgentConfig agent{"default", std::nullopt, std::nullopt, true, std::nullopt};
  PricedRequest priced{{MicroUsd(3'000'000), MicroUsd(15'000'000), std::nullopt},
                       MicroUsd(3'000'000'000),
                       Wei::max(),
                       MicroUsd(1'000'000),
                       100};
  // The day is fixed so the reservation does not depend on when the benchmark runs.
  auto reservation = reserve_spend(agents, agent, priced.cost, "2026-03-02");
  // One relay serves every iteration, so whatever it counts keeps growing across iterations.
  SseRelay relay(admit_in_flight(ledger, Notify(), priced, std::move(reservation).value()), false);
  const std::string event = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m",)"
                            R"("choices":[{"index":0,"delta":{"content":"Hello there, "},"finish_reason":null}]})"
                            "\n\n";
  for (auto _ : state) {
    // Each piece is one whole event ending in its blank line, so every take_piece has a complete
    // event for next_ready to hand back.
    relay.take_piece(event);
    auto chunk = relay.next_ready();
    benchmark::DoNotOptimize(chunk);
  }
}
BENCHMARK(BM_RelayOneEvent);

}  // namespace

BENCHMARK_MAIN();
