// Building one signed gateway request as the chat road does: the request message signed, the
// kept receipt signature reused while the acknowledged amount stays, the endpoint copied, the
// fields and the body put in place. Goal: at most 45 us for a 4 KiB body.
//
// Run by hand: build/release/bench/gateway_bench
#include "bench_gateway.h"
#include "gateway/signed_request.h"

#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

namespace {

using namespace talvo::clientd;
using talvo::clientd::bench::bench_gateway;
using talvo::protocol::MicroUsd;
using talvo::protocol::Wei;

// The same acknowledged amount send after send: one signature per request.
void BM_BuildSignedChatRequest(benchmark::State& state) {
  boost::asio::io_context io;
  auto gateway = bench_gateway(io);
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_signed_request(*gateway, "/v1/chat/completions", body, Wei(123456789012345678),
                                                  false, MicroUsd(3000000000)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A new acknowledged amount on every send: both signatures each time, the worst case.
void BM_BuildSignedChatRequestNewReceipt(benchmark::State& state) {
  boost::asio::io_context io;
  auto gateway = bench_gateway(io);
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t receipt = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        build_signed_request(*gateway, "/v1/chat/completions", body, Wei(receipt++), false, MicroUsd(3000000000)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_BuildSignedChatRequest)->Arg(4 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildSignedChatRequestNewReceipt)->Arg(4 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
