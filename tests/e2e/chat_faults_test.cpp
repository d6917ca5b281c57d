// The gateway's faults and an agent that goes away, end to end: each answer is what the daemon
// owes the agent, and after each the daemon's books and the gateway's still agree to the wei
// with nothing left pending.
#include "chat_daemon.h"

#include <talvo/testing/process_memory.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace talvo::e2e {
namespace {

using ::talvo::testing::kEndlessStreamBytes;
using ::talvo::testing::kResidentMemoryTells;
using ::talvo::testing::process_memory_kib;

constexpr std::string_view kStream = R"("stream":true)";
constexpr std::string_view kDone = "data: [DONE]";

// Chat answers the simulator has begun to write (and so recorded) with `scenario`.
std::size_t begun_answers(const ChatDaemon& daemon, std::string_view scenario) {
  std::size_t begun = 0;
  const auto records = daemon.sim().records();
  for (const auto& record : records["records"])
    if (record.value("scenario", "") == scenario && record.value("status", 0u) == 200) ++begun;
  return begun;
}

// An agent that gives up on a JSON answer once the gateway has begun it: the daemon sends the
// agent nothing before the whole answer, so the agent closes its connection when the simulator
// shows the answer begun.
HttpAnswer leave_once_begun(const ChatDaemon& daemon, const std::string& scenario) {
  const std::size_t before = begun_answers(daemon, scenario);
  {
    boost::asio::io_context io;
    CallLimits limits;
    limits.deadline = std::chrono::seconds(120);
    auto unfinished = boost::asio::co_spawn(
        io,
        gateway_sim_testing::call_async(daemon.daemon().endpoint(), daemon.chat_call(scenario_body(scenario)), limits),
        boost::asio::use_future);
    std::thread agent([&] { io.run(); });
    EXPECT_TRUE(eventually([&] { return begun_answers(daemon, scenario) > before; })) << daemon.sim().log();
    io.stop();
    agent.join();
  }  // the io_context takes the agent's connection with it
  return {};
}

TEST(ChatFaults, EveryFaultIsAnsweredAndBookedAsTheRulesSay) {
  ChatDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  struct Case {
    std::string scenario;
    bool stream;
    unsigned status;
    std::string code;     // of the error answer
    bool whole;           // the stream reached its end event
    bool agent_leaves;    // the agent closes its connection once the answer has begun
    std::string showing;  // bytes the agent must see
  };
  const std::vector<Case> cases = {
      // The gateway closes mid-body: a cut JSON answer is refused, a cut stream ends early.
      {"drop_stream", false, 502, "gateway_unavailable", false, false, "the gateway's response was cut off"},
      {"drop_stream", true, 200, "", false, false, "data: "},
      // An event over 4 MiB ends the stream after the events before it.
      {"oversized_event", true, 200, "", false, false, "\"role\":\"assistant\""},
      // Bytes that are not UTF-8 reach the agent as the gateway sent them.
      {"invalid_utf8", false, 200, "", true, false, "\x80\xff"},
      {"invalid_utf8", true, 200, "", true, false, "\x80\xff"},
      // A negative charge is no charge: the JSON answer is refused, the stream relayed unsettled.
      {"negative_charge", false, 502, "charge_mismatch", false, false, "the gateway did not report a charge"},
      {"negative_charge", true, 200, "", true, false, kDone.data()},
      // A charge of 2^128 - 1 is refused and the answer still relayed.
      {"huge_charge", false, 200, "", true, false, "Echo: hello"},
      {"huge_charge", true, 200, "", true, false, kDone.data()},
      // A stalled gateway: the agent gives up, mid-stream or before the JSON answer came.
      {"stall_stream", true, 200, "", false, true, "data: "},
      {"stall_stream", false, 0, "", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + (c.stream ? " streamed" : " as JSON"));
    CallLimits limits;
    limits.deadline = std::chrono::seconds(120);
    if (c.agent_leaves) limits.max_body = 1;  // a stream: gone after its first byte
    auto answer = c.agent_leaves && !c.stream
                      ? leave_once_begun(daemon, c.scenario)
                      : daemon.chat(scenario_body(c.scenario, c.stream ? kStream : ""), {}, limits);
    EXPECT_EQ(answer.status, c.status) << answer.error << answer.body;
    EXPECT_EQ(error_code(answer), c.code) << answer.body;
    if (c.stream && !c.agent_leaves) {
      EXPECT_TRUE(answer.complete) << answer.error;
      EXPECT_EQ(answer.body.find(kDone) != std::string::npos, c.whole) << answer.body;
      // A comment that is no readable charge is an ordinary comment, relayed as it came.
      if (c.scenario != "negative_charge") {
        EXPECT_EQ(answer.body.find("talvo-charge"), std::string::npos) << answer.body;
      }
    }
    EXPECT_NE(answer.body.find(c.showing), std::string::npos) << answer.body;
    expect_books_balance(daemon, false);
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  expect_books_balance(daemon, true);
}

// What the daemon may grow by while it relays the endless stream: one event under the block limit,
// pieces in flight, and the freed heap the process keeps (its trim threshold is 64 MiB) are far
// below what holding the stream would take.
constexpr long kRelayGrowthKib = 64 * 1024;

TEST(ChatFaults, EndlessStreamIsRelayedInBoundedMemoryUntilTheAgentStops) {
  ChatDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  // Warm up, so that the figure before is the daemon's working size.
  ASSERT_EQ(daemon.chat(chat_body("warm up", kStream)).status, 200u);
  const long pid = daemon.daemon().pid();
  const long before = process_memory_kib(pid, "VmRSS");

  CallLimits limits;
  limits.deadline = std::chrono::minutes(5);
  limits.max_body = kEndlessStreamBytes;
  limits.keep_body = 64 * 1024;
  auto answer = daemon.chat(scenario_body("endless_stream", kStream), {}, limits);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_GE(answer.body_bytes, kEndlessStreamBytes) << answer.error;
  const long peak = process_memory_kib(pid, "VmHWM");
  if (kResidentMemoryTells) {
    EXPECT_GT(before, 0) << "no /proc/" << pid << "/status";
    EXPECT_LT(peak - before, kRelayGrowthKib) << "before " << before << " KiB, peak " << peak << " KiB";
  }
  expect_books_balance(daemon, false);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  expect_books_balance(daemon, true);
}

}  // namespace
}  // namespace talvo::e2e
