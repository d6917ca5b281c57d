// Clients that break the rules, against the running daemon: each gets the protocol's standard
// refusal, and a well-behaved client on another connection is served meanwhile. The mechanics
// are the HTTP server's own tests; these show them in the daemon as it is configured.
#include "daemon_process.h"
#include "server_test_support.h"

#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace talvo::e2e {
namespace {

using namespace http::testing;
using namespace std::chrono_literals;

constexpr std::size_t kLimit = 16 * 1024 * 1024;

std::vector<std::pair<std::string, std::string>> health_head() {
  return {{":method", "GET"}, {":scheme", "http"}, {":path", "/healthz"}, {":authority", "localhost"}};
}

class Abuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    descriptors_ = allow_descriptors(4096);
    dir_ = new talvo::testing::TempDir;
    folder_ = new DaemonFolder(dir_->path() / "daemon");
    // No gateway listens there: the daemon warns and serves all the same.
    folder_->write_config("http://127.0.0.1:1");
    auto started = DaemonProcess::start(*folder_);
    ASSERT_TRUE(started);
    daemon_ = new DaemonProcess(std::move(*started));
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    delete daemon_;
    delete folder_;
    delete dir_;
  }

  static std::uint16_t port() { return daemon_->endpoint().port(); }

  static void expect_others_served() {
    RawClient other(port());
    ASSERT_TRUE(other.send(get_request("/healthz")));
    auto answer = other.read_answer(false, 10'000ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
  }

  static std::string chat_head(std::string_view framing) {
    return "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n" +
           std::string(framing) + "\r\n";
  }

  static inline talvo::testing::TempDir* dir_ = nullptr;
  static inline DaemonFolder* folder_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline bool descriptors_ = false;
};

TEST_F(Abuse, BodiesOverTheLimitAre413AnnouncedOrChunkedAndTheLimitItselfIsRead) {
  RawClient announced(port());
  ASSERT_TRUE(announced.send(chat_head("content-length: " + std::to_string(kLimit + 1) + "\r\n")));
  auto refused = announced.read_answer(false, 10'000ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->body,
            R"({"error":{"message":"the request body is too large","type":"talvo_error","code":"payload_too_large"}})");

  RawClient chunked(port());
  std::thread sender([&] {
    if (!chunked.send(chat_head("transfer-encoding: chunked\r\n"))) return;
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    for (std::size_t sent = 0; sent <= kLimit; sent += 0x100000)
      if (!chunked.send(chunk)) return;
  });
  expect_others_served();
  auto over = chunked.read_answer(false, 60'000ms);
  sender.join();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);

  RawClient exact(port());
  std::thread exact_sender([&] {
    (void)exact.send(chat_head("content-length: " + std::to_string(kLimit) + "\r\n") + std::string(kLimit, ' '));
  });
  auto read = exact.read_answer(false, 60'000ms);
  exact_sender.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 400u);  // read whole: the chat road refuses what is not a JSON object
}

TEST_F(Abuse, HeaderBlocksOfAMebibyteOrTenThousandFieldsAre431) {
  RawClient big(port());
  std::thread sender([&] {
    (void)big.send("GET /healthz HTTP/1.1\r\nhost: localhost\r\nx-big: " + std::string(1024 * 1024, 'a') + "\r\n\r\n");
  });
  expect_others_served();
  auto answer = big.read_answer(false, 10'000ms);
  sender.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431u);

  RawClient many(port());
  std::string request = "GET /healthz HTTP/1.1\r\nhost: localhost\r\n";
  for (int i = 0; i < 10000; ++i) request += "a:b\r\n";
  ASSERT_TRUE(many.send(request + "\r\n"));
  auto counted = many.read_answer(false, 10'000ms);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->status, 431u);
  expect_others_served();
}

TEST_F(Abuse, AClientSendingOneByteASecondGets408AtTheHeaderDeadline) {
  RawClient slow(port());
  const std::string request = get_request("/healthz");
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (char byte : request) {
      if (stop || !slow.send(std::string_view(&byte, 1))) return;
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  expect_others_served();
  auto answer = slow.read_answer(false, 60'000ms);
  stop = true;
  sender.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 408u);
  EXPECT_TRUE(slow.closed_within(10'000ms));
}

TEST_F(Abuse, TenThousandH2cStreamsAreAnsweredOrRefusedOnOneConnection) {
  RawH2 client(port());
  constexpr int kStreams = 10000;
  std::string frames;
  for (int i = 0; i < kStreams; ++i)
    frames += h2_frame(kHeaders, kEndStream | kEndHeaders, 1 + 2 * i, client.encoder.encode(health_head()));
  std::thread sender([&] { client.raw.send(frames); });
  expect_others_served();
  client.pull_until([&] { return client.answered + client.refused == kStreams; }, 120'000ms);
  sender.join();
  EXPECT_EQ(client.answered + client.refused, kStreams);
  EXPECT_FALSE(client.goaway_error);
  EXPECT_FALSE(client.raw.peer_closed());
}

TEST_F(Abuse, AnH2cStreamResetMidBodyLeavesItsConnectionServing) {
  H2Client client(port());
  const auto posted =
      client.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, std::string(4096, ' '),
                     /*hold_body=*/true);
  ASSERT_TRUE(client.run_until([] { return false; }, 200ms) || !client.closed());
  client.reset(posted);
  const auto health = client.request("GET", "/healthz");
  ASSERT_TRUE(client.run_until([&] { return client.finished(health); }, 10'000ms));
  EXPECT_EQ(client.answers[health].status, 200u);
  EXPECT_EQ(client.answers[health].body, R"({"status":"ok"})");
  EXPECT_FALSE(client.closed());
  expect_others_served();
}

TEST_F(Abuse, AThousandIdleConnectionsDoNotStopOthersBeingServed) {
  if (!descriptors_) GTEST_SKIP() << "the descriptor limit is under the 4096 this test needs";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  expect_others_served();
  RawClient last(port());
  ASSERT_TRUE(last.send(get_request("/v1/agent/status")));
  auto answer = last.read_answer(false, 10'000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

}  // namespace
}  // namespace talvo::e2e
