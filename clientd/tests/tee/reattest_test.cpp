// The re-attestation task on a shortened interval against the local gateway: what a later check
// changes, what a failed one keeps, and how the shutdown ends it.
#include "check_fixtures.h"

#include "base/logging.h"
#include "base/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <sstream>

namespace talvo::clientd {
namespace {

using namespace tee_testing;
using ::testing::Each;
using ::testing::SizeIs;
using ::testing::StartsWith;

class Reattestation : public CheckFixture {
 protected:
  static void SetUpTestSuite() { logging::install(logging::LogFilter{}, false); }

  // Starts the task with `interval`; it runs until stop().
  void start(std::chrono::steady_clock::duration interval) {
    task_.emplace(
        Task::spawn(io_.get_executor(),
                    test_anchors::reattest_task_with(*gateway, config, summary, sender_.subscribe(), interval, seams()),
                    "reattest"));
  }
  void stop() {
    sender_.send();
    run(task_->join());
  }
  // Waits until the gateway has had `count` attestation requests in all.
  void wait_for_requests(std::size_t count) {
    ASSERT_TRUE(http::testing::eventually([&] { return local_gateway.targets().size() >= count; }));
  }

  ShutdownSender sender_;
  std::optional<Task> task_;
};

// The first check comes only after the interval, so a shutdown while the task sleeps ends it with
// no check made.
TEST_F(Reattestation, AShutdownWhileItSleepsEndsItAtOnce) {
  start(std::chrono::hours(1));
  stop();
  EXPECT_THAT(local_gateway.targets(), SizeIs(0));
}

// A failing check warns once per run and keeps the pinned endpoint, tee_seen and the summary.
TEST_F(Reattestation, AFailureWarnsAndKeepsWhatTheLastCheckAccepted) {
  answer_nitro();
  ASSERT_TRUE(check());
  const Endpoint pinned = current_endpoint(*gateway);
  const auto shown = summary.get();
  local_gateway.answer(Reply{503, ""});
  ::testing::internal::CaptureStdout();
  start(std::chrono::milliseconds(5));
  wait_for_requests(4);
  stop();
  const std::string log = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> warnings;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("re-attesting the gateway failed") != std::string::npos) warnings.push_back(line);
  EXPECT_EQ(warnings.size(), local_gateway.targets().size() - 1);
  EXPECT_THAT(warnings, Each(::testing::MatchesRegex(
                            ".* WARN talvo_clientd::server: re-attesting the gateway failed error=\"could not fetch "
                            "the gateway's attestation: HTTP status server error \\(503 Service Unavailable\\) .*")));
  EXPECT_TRUE(current_endpoint(*gateway).client == pinned.client);
  EXPECT_TRUE(gateway->tee_seen.load());
  EXPECT_EQ(summary.get(), shown);
  EXPECT_EQ(probe_current_endpoint(), "pinned");
}

// Without a TEE ever seen, a later 501 empties the summary, silently.
TEST_F(Reattestation, ALaterCheckReplacesTheSummary) {
  local_gateway.answer(Reply{200, R"({"provider":"another"})"});
  ASSERT_TRUE(check());
  ASSERT_TRUE(summary.get());
  local_gateway.answer(Reply{501, ""});
  ::testing::internal::CaptureStdout();
  start(std::chrono::milliseconds(5));
  wait_for_requests(3);
  stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(summary.get());
  expect_no_tee();
}

// A shutdown that arrives during a check lets the check finish, endpoint switch included.
TEST_F(Reattestation, AShutdownDuringACheckLetsItFinish) {
  answer_nitro();
  auto accepting = std::make_shared<NitroAnswer>(nitro);
  std::promise<void> release;
  auto released = release.get_future().share();
  local_gateway.answer([accepting, released, tls_url = tee_url()](const Bytes& nonce) {
    released.wait();
    accepting->document.set("nonce", protocol::nitro_testing::bytes_value(nonce));
    Json answer = accepting->answer();
    answer["tls_url"] = tls_url;
    return Reply{200, answer.dump()};
  });
  start(std::chrono::milliseconds(1));
  wait_for_requests(1);
  sender_.send();
  release.set_value();
  run(task_->join());
  EXPECT_THAT(local_gateway.targets(), SizeIs(1));
  EXPECT_EQ(current_endpoint(*gateway).url, tee_url());
  EXPECT_EQ(probe_current_endpoint(), "pinned");
}

}  // namespace
}  // namespace talvo::clientd
