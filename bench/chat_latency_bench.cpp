// The latency and throughput the daemon's chat road adds in front of a gateway: non-streamed
// chats of a 4 KiB prompt sent to the gateway simulator directly and through the chat handler on
// a local server, in the same run, from 1 and from 64 concurrent agents. Goals: p50 at most
// 150 us and p99 at most 1 ms added; throughput through the daemon at least 80% of the direct one.
//
// Each agent keeps one HTTP/1.1 connection to the simulator and one to the daemon open for the
// whole run, as an agent's HTTP client does, and the daemon's own gateway client pools its
// connections: connection set-up is not what is measured. The direct requests are signed before
// their batch starts (an agent in front of the daemon does not sign; the daemon's own signing is
// part of what it adds). Both paths are warmed up, then measured in alternating batches so that a
// change of the machine's load falls on both alike; the percentiles are over every sample.
//
// Run by hand: build/release/bench/chat_latency_bench [requests per agent, default 400]
//   [daemon|direct N: N requests of one agent on that path alone, nothing printed but the
//   count of failures, for instruction counts under callgrind]
#include "chat_fixture.h"

#include <talvo/gateway_sim_testing/signed_call.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace talvo;
using namespace talvo::clientd::testing;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr int kBatches = 4;
constexpr int kWarmUpPerAgent = 20;

// Blocking sockets on distinct threads need no more than one context between them.
asio::io_context& blocking_io() {
  static asio::io_context io;
  return io;
}

// One agent's kept-alive HTTP/1.1 connection to one server.
class KeptConnection {
 public:
  explicit KeptConnection(const asio::ip::tcp::endpoint& server)
      : host_(server.address().to_string() + ":" + std::to_string(server.port())) {
    socket_.connect(server);
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // The answer's status; 0 when the exchange failed.
  unsigned post(const HttpCall& call) {
    bhttp::request<bhttp::string_body> request(bhttp::verb::post, call.target, 11);
    request.set(bhttp::field::host, host_);
    for (const auto& field : call.headers) request.insert(field.name, field.value);
    request.body() = call.body;
    request.prepare_payload();
    boost::system::error_code error;
    bhttp::write(socket_, request, error);
    if (error) return 0;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket_, buffer_, response, error);
    if (error || !response.keep_alive()) return 0;
    return response.result_int();
  }

 private:
  std::string host_;
  asio::ip::tcp::socket socket_{blocking_io()};
  boost::beast::flat_buffer buffer_;
};

struct Agent {
  KeptConnection direct;
  KeptConnection daemon;
  std::vector<double> direct_us;
  std::vector<double> daemon_us;
};

struct Batch {
  double seconds = 0;
  int failures = 0;
};

enum class Path { direct, daemon };

// `per_agent` requests of every agent on one path, all agents at once; each agent's latencies
// are appended to its own list.
Batch run_batch(std::vector<Agent>& agents, Path path, int per_agent, const gateway_sim_testing::TestSigner& signer,
                const std::string& body, const HttpCall& daemon_call) {
  std::latch ready(static_cast<std::ptrdiff_t>(agents.size()) + 1);
  std::latch start(1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& agent : agents)
    threads.emplace_back([&] {
      std::vector<HttpCall> calls;
      if (path == Path::direct)
        for (int i = 0; i < per_agent; ++i)
          calls.push_back(gateway_sim_testing::signed_call(signer, "/v1/chat/completions", body, {}));
      auto& latencies = path == Path::direct ? agent.direct_us : agent.daemon_us;
      ready.count_down();
      start.wait();
      for (int i = 0; i < per_agent; ++i) {
        const auto begin = Clock::now();
        const unsigned status = path == Path::direct ? agent.direct.post(calls[static_cast<std::size_t>(i)])
                                                     : agent.daemon.post(daemon_call);
        const auto end = Clock::now();
        if (status != 200) failures.fetch_add(1);
        latencies.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
      }
    });
  ready.arrive_and_wait();
  const auto begin = Clock::now();
  start.count_down();
  for (auto& thread : threads) thread.join();
  return {std::chrono::duration<double>(Clock::now() - begin).count(), failures.load()};
}

double percentile(std::vector<double>& sorted, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, index)];
}

std::vector<double> all_of(const std::vector<Agent>& agents, Path path) {
  std::vector<double> all;
  for (const auto& agent : agents) {
    const auto& list = path == Path::direct ? agent.direct_us : agent.daemon_us;
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// About 4 KiB of ordinary prose with one e-mail address in it, as a prompt.
std::string prompt_4k() {
  const std::string sentence =
      "Please go through the minutes of Tuesday's planning meeting and list the open actions with their owners. ";
  std::string prompt = "Write to ann@example.com once done. ";
  while (prompt.size() + sentence.size() <= 4096) prompt += sentence;
  return prompt;
}

HttpCall daemon_chat(const std::string& body) {
  HttpCall call{"POST", "/v1/chat/completions", {}, body};
  call.headers.push_back({"content-type", "application/json"});
  return call;
}

void measure(ChatRoad& road, int agent_count, int per_agent, const gateway_sim_testing::TestSigner& signer,
             const std::string& body) {
  const HttpCall daemon_call = daemon_chat(body);
  std::vector<Agent> agents;
  agents.reserve(static_cast<std::size_t>(agent_count));
  for (int a = 0; a < agent_count; ++a)
    agents.push_back({KeptConnection(road.sim_endpoint()), KeptConnection(road.endpoint()), {}, {}});
  // Warm-up: the price cache, the daemon's gateway connections, both servers' connections.
  for (const Path path : {Path::direct, Path::daemon})
    (void)run_batch(agents, path, kWarmUpPerAgent, signer, body, daemon_call);
  for (auto& agent : agents) {
    agent.direct_us.clear();
    agent.daemon_us.clear();
  }

  Batch direct, daemon;
  const int per_batch = std::max(1, per_agent / kBatches);
  for (int b = 0; b < kBatches; ++b)
    for (const Path path : {Path::direct, Path::daemon}) {
      const auto batch = run_batch(agents, path, per_batch, signer, body, daemon_call);
      auto& total = path == Path::direct ? direct : daemon;
      total.seconds += batch.seconds;
      total.failures += batch.failures;
    }

  auto plain = all_of(agents, Path::direct);
  auto through = all_of(agents, Path::daemon);
  const double plain_rate = static_cast<double>(plain.size()) / direct.seconds;
  const double through_rate = static_cast<double>(through.size()) / daemon.seconds;
  std::printf(
      "%2d agents, %zu requests per path: direct p50 %.0f us p99 %.0f us %.0f/s | daemon p50 %.0f us p99 %.0f us "
      "%.0f/s | added p50 %.0f us p99 %.0f us, throughput %.0f%% of direct (failures %d, %d)\n",
      agent_count, plain.size(), percentile(plain, 0.5), percentile(plain, 0.99), plain_rate, percentile(through, 0.5),
      percentile(through, 0.99), through_rate, percentile(through, 0.5) - percentile(plain, 0.5),
      percentile(through, 0.99) - percentile(plain, 0.99), 100.0 * through_rate / plain_rate, direct.failures,
      daemon.failures);
  std::fflush(stdout);
}

// One agent's requests on one path alone: the program's instructions for N requests, minus
// those of a shorter run, are the instructions per request.
int profile(ChatRoad& road, Path path, int requests, const gateway_sim_testing::TestSigner& signer,
            const std::string& body) {
  std::vector<Agent> agents;
  agents.push_back({KeptConnection(road.sim_endpoint()), KeptConnection(road.endpoint()), {}, {}});
  const auto batch = run_batch(agents, path, requests, signer, body, daemon_chat(body));
  std::printf("%d failures\n", batch.failures);
  return batch.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ChatRoad road;
  const auto signer = gateway_sim_testing::test_signer();
  const std::string body = chat_body(prompt_4k());
  if (argc > 2 && (std::strcmp(argv[1], "daemon") == 0 || std::strcmp(argv[1], "direct") == 0))
    return profile(road, std::strcmp(argv[1], "daemon") == 0 ? Path::daemon : Path::direct, std::atoi(argv[2]), signer,
                   body);
  const int per_agent = argc > 1 ? std::atoi(argv[1]) : 400;
  for (int agents : {1, 64}) measure(road, agents, per_agent, signer, body);
  return 0;
}
