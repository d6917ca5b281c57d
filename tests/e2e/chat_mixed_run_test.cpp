// A busy day end to end: sixteen agents, each with its own token, send a thousand chats at once
// through the real daemon to the gateway simulator, which answers a seeded share of them with its
// faults; afterwards the daemon's books and the gateway's agree to the wei.
#include "chat_daemon.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talvo::e2e {
namespace {

constexpr int kAgents = 16;
constexpr int kRequests = 1000;
constexpr unsigned kSeed = 20261217;

std::string agent_token(int agent) { return fmt::format("mixed-run-token-{:02}", agent); }

std::string agent_tables() {
  std::string tables;
  for (int a = 0; a < kAgents; ++a) tables += fmt::format("[agents.agent{:02}]\ntoken = \"{}\"\n", a, agent_token(a));
  return tables;
}

// The faults drawn from, an empty name for an honest answer.
constexpr std::array<std::string_view, 9> kFaults = {
    "", "", "", "", "server_error", "payment_required:0", "overclaim", "drop_stream", "price_changed"};

struct Sent {
  int agent = 0;
  int index = 0;
  std::string_view fault;
  bool stream = false;
  HttpAnswer answer;
};

// What the daemon may answer to a request with `fault`. Every request may meet a rate raised by
// another agent's price_changed three times in a row, and a payment claim may be overtaken by
// other agents' charges on each of its three sends.
bool answer_allowed(const Sent& sent) {
  const unsigned status = sent.answer.status;
  const std::string code = error_code(sent.answer);
  if (status == 409 && code == "price_changed") return true;
  if (sent.fault == "price_changed") return false;
  if (sent.fault == "server_error") return status == 500 && code == "internal";
  if (sent.fault == "drop_stream") return sent.stream ? status == 200 : status == 502 && code == "gateway_unavailable";
  if (sent.fault == "payment_required:0" && status == 402 && code == "receipt_behind") return true;
  return status == 200;
}

std::string describe(const Sent& sent) {
  return fmt::format("agent {} request {} (seed {}), fault '{}', {}: status {}, {}, error '{}', body {}", sent.agent,
                     sent.index, kSeed, sent.fault, sent.stream ? "streamed" : "JSON", sent.answer.status,
                     sent.answer.complete ? "complete" : "incomplete", sent.answer.error,
                     sent.answer.body.substr(0, 300));
}

// One agent's share of the requests, one after another on its own thread.
std::vector<Sent> run_agent(const ChatDaemon& daemon, int agent, int requests) {
  std::mt19937 random(kSeed + static_cast<unsigned>(agent));
  // Generous: a loaded machine under the sanitizers slows every hop.
  CallLimits limits;
  limits.deadline = std::chrono::seconds(120);
  std::vector<Sent> sent;
  for (int i = 0; i < requests; ++i) {
    Sent one{agent, i, kFaults[random() % kFaults.size()], random() % 2 == 0, {}};
    const std::string extra = one.stream ? R"("stream":true)" : "";
    const std::string body =
        one.fault.empty() ? chat_body(fmt::format("mixed {} {}", agent, i), extra) : scenario_body(one.fault, extra);
    one.answer = daemon.chat(body, {{"authorization", "Bearer " + agent_token(agent)}}, limits);
    sent.push_back(std::move(one));
  }
  return sent;
}

TEST(ChatMixedRun, ThousandRequestsFromSixteenAgentsLeaveBothBooksEqual) {
  ChatDaemon daemon;
  ASSERT_TRUE(daemon.start(agent_tables())) << daemon.log();

  std::vector<std::vector<Sent>> outcomes(kAgents);
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a)
    agents.emplace_back(
        [&, a] { outcomes[a] = run_agent(daemon, a, kRequests / kAgents + (a < kRequests % kAgents)); });
  for (auto& agent : agents) agent.join();

  int answered = 0;
  for (const auto& agent : outcomes)
    for (const auto& sent : agent) {
      EXPECT_TRUE(sent.answer.complete && answer_allowed(sent)) << describe(sent);
      ++answered;
    }
  EXPECT_EQ(answered, kRequests);

  expect_books_balance(daemon, false);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  expect_books_balance(daemon, true);
}

}  // namespace
}  // namespace talvo::e2e
