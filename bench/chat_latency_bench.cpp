// The latency and throughput the daemon's chat road adds in front of a gateway: non-streamed
// chats of a 4 KiB prompt sent to the gateway simulator directly (signed as the daemon signs)
// and through the chat handler on a local server, in the same run, from 1 and from 64 concurrent
// agents, one connection per request on both paths. Goals: p50 at most 150 us and p99 at most
// 1 ms added; throughput through the daemon at least 80% of the direct one.
//
// Run by hand: build/release/bench/chat_latency_bench [requests per agent, default 200]
#include "chat_fixture.h"

#include <talvo/gateway_sim_testing/signed_call.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace talvo;
using namespace talvo::clientd::testing;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
  int failures = 0;
};

template <class Send>
Figures measure(int agents, int per_agent, const Send& send) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(agents));
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int a = 0; a < agents; ++a)
    threads.emplace_back([&, a] {
      for (int i = 0; i < per_agent; ++i) {
        const auto begin = Clock::now();
        if (!send()) failures.fetch_add(1);
        latencies[static_cast<std::size_t>(a)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  Figures figures;
  figures.p50_us = all[all.size() / 2];
  figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  figures.per_second = static_cast<double>(all.size()) / seconds;
  figures.failures = failures.load();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_agent = argc > 1 ? std::atoi(argv[1]) : 200;
  ChatRoad road;
  const auto signer = gateway_sim_testing::test_signer();
  const std::string prompt(4096, 'a');
  const std::string body = chat_body(prompt);

  auto direct = [&] {
    auto call = gateway_sim_testing::signed_call(signer, "/v1/chat/completions", body, {});
    return gateway_sim_testing::call(road.sim_endpoint(), call).status == 200;
  };
  auto daemon = [&] { return road.chat(body).status == 200; };

  for (int agents : {1, 64}) {
    (void)measure(agents, 10, daemon);  // warm the price cache and the connection pool
    const auto plain = measure(agents, per_agent, direct);
    const auto through = measure(agents, per_agent, daemon);
    std::printf(
        "%2d agents: direct p50 %.0f us p99 %.0f us %.0f/s | daemon p50 %.0f us p99 %.0f us %.0f/s | added p50 %.0f us "
        "p99 %.0f us, throughput %.0f%% (failures %d, %d)\n",
        agents, plain.p50_us, plain.p99_us, plain.per_second, through.p50_us, through.p99_us, through.per_second,
        through.p50_us - plain.p50_us, through.p99_us - plain.p99_us, 100.0 * through.per_second / plain.per_second,
        plain.failures, through.failures);
  }
  return 0;
}
