// A thousand streamed chats open through the daemon at the same time: the simulator holds each
// stream after its first event until all thousand have begun, so none can finish before the last
// one is open; then every one completes and the books of both sides balance.
#include "chat_daemon.h"
#include "server_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <vector>

namespace talvo::e2e {
namespace {

constexpr int kStreams = 1000;
// Each stream holds one socket here, two in the daemon and one in the simulator; the programs
// inherit this process's limit.
constexpr std::uint64_t kDescriptorsNeeded = 2 * kStreams + 256;

TEST(ChatStreams, ThousandConcurrentStreamsAllCompleteAndTheBooksBalance) {
  if (!http::testing::allow_descriptors(kDescriptorsNeeded))
    GTEST_SKIP() << "the hard limit of open files is below the " << kDescriptorsNeeded
                 << " that a thousand streams need";
  ChatDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  boost::asio::io_context io;
  CallLimits limits;
  limits.deadline = std::chrono::minutes(3);
  const HttpCall call = daemon.chat_call(scenario_body(fmt::format("held_stream:{}", kStreams), R"("stream":true)"));
  std::vector<std::future<HttpAnswer>> streams;
  for (int i = 0; i < kStreams; ++i)
    streams.push_back(boost::asio::co_spawn(
        io, gateway_sim_testing::call_async(daemon.daemon().endpoint(), call, limits), boost::asio::use_future));
  io.run();

  int failed = 0;
  for (int i = 0; i < kStreams; ++i) {
    const HttpAnswer answer = streams[i].get();
    const bool whole = answer.status == 200 && answer.complete && answer.body.find("data: [DONE]") != std::string::npos;
    // The first few failures say enough.
    if (!whole && ++failed <= 5)
      ADD_FAILURE() << "stream " << i << ": status " << answer.status << ", error '" << answer.error << "', body "
                    << answer.body.substr(0, 300);
  }
  EXPECT_EQ(failed, 0) << daemon.log().substr(0, 4000);
  expect_books_balance(daemon, false);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  expect_books_balance(daemon, true);
}

}  // namespace
}  // namespace talvo::e2e
