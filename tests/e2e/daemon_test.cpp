// The daemon through the real binary against the gateway simulator (which attests no TEE): the
// read-only routes over HTTP/1.1 and h2c, Ctrl-C and the state file it leaves.
#include "daemon_process.h"
#include "server_test_support.h"

#include <talvo/gateway_sim_testing/http_call.h>
#include <talvo/gateway_sim_testing/sim_process.h>
#include <talvo/testing/temp_dir.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace talvo::e2e {
namespace {

using gateway_sim_testing::SimulatorProcess;

#ifndef _WIN32
// Runs a program of the system (curl, nghttp) to its end and gives its standard output.
std::string output_of(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const auto out = dir / "tool.stdout";
  testing::ProcessOptions options{std::vector<std::string>(args.begin() + 1, args.end()), std::nullopt, dir, out,
                                  dir / "tool.stderr"};
  testing::Child child = testing::Child::start(args.front(), options);
  EXPECT_EQ(child.wait(), 0) << args.front() << ": " << file_text(dir / "tool.stderr");
  return file_text(out);
}
#endif

// GET /healthz over h2c with prior knowledge: the status and the body.
std::pair<unsigned, std::string> healthz_over_h2c(std::uint16_t port) {
  http::testing::H2Client client(port);
  const auto id = client.request("GET", "/healthz");
  if (!client.run_until([&] { return client.finished(id); }, std::chrono::milliseconds(10'000))) return {0, ""};
  return {client.answers[id].status, client.answers[id].body};
}

std::string utc_day() {
  const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "sim");
    auto simulator = SimulatorProcess::start({deployment(), master(), folder_.key_file(), {}, dir_.path() / "sim"});
    ASSERT_TRUE(simulator);
    simulator_.emplace(std::move(*simulator));
    folder_.write_config(simulator_->base_url());
    // A request still running at the end is left to the process's exit, as the shutdown has it:
    // its memory is not given back first, which a leak check would report.
    const bool left_behind =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("LeftBehind") !=
        std::string::npos;
    auto daemon = DaemonProcess::start(
        folder_, left_behind ? std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"} : std::vector<std::string>{});
    ASSERT_TRUE(daemon);
    daemon_.emplace(std::move(*daemon));
  }

  gateway_sim_testing::HttpAnswer get(const std::string& target) const {
    return gateway_sim_testing::call(daemon_->endpoint(), {"GET", target, {}, ""});
  }

  talvo::testing::TempDir dir_;
  DaemonFolder folder_{dir_.path() / "daemon"};
  std::optional<SimulatorProcess> simulator_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(DaemonRun, ServesTheReadOnlyRoutesOnBothProtocolsAndSavesAtCtrlC) {
  const std::string url = daemon_->base_url();
  EXPECT_EQ(get("/healthz").body, R"({"status":"ok"})");
  EXPECT_EQ(healthz_over_h2c(daemon_->endpoint().port()), std::make_pair(200u, std::string(R"({"status":"ok"})")));
#ifndef _WIN32
  // And to the common clients of the system (which a Windows program cannot start here).
  const std::string& tools = dir_.path().string();
  EXPECT_EQ(output_of(tools, {"/usr/bin/curl", "-sS", "--http1.1", url + "/healthz"}), R"({"status":"ok"})");
  EXPECT_EQ(
      output_of(tools, {"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "-w", " %{http_version}", url + "/healthz"}),
      R"({"status":"ok"} 2)");
  EXPECT_EQ(output_of(tools, {"/usr/bin/nghttp", url + "/healthz"}), R"({"status":"ok"})");
#endif

  auto models = get("/v1/models");
  EXPECT_EQ(models.status, 200u);
  EXPECT_EQ(models.body,
            R"({"object":"list","data":[{"id":"talvo-sim-1","object":"model","created":0,"owned_by":"talvo-sim"}]})");

  const std::string before = utc_day();
  auto status = get("/v1/agent/status");
  const std::string after = utc_day();
  EXPECT_EQ(status.status, 200u);
  const std::string tail = R"(","spent_usd":"$0.00","daily_cap_usd":null,"hard_cap":true,"sub_account":")" +
                           folder_.sub_account() + R"(","gateway":")" + simulator_->base_url() +
                           R"(","acknowledged_wei":"0","verified_wei":"0","attestation":null})";
  EXPECT_TRUE(status.body == R"({"agent":"default","day":")" + before + tail ||
              status.body == R"({"agent":"default","day":")" + after + tail)
      << status.body;

  EXPECT_EQ(daemon_->stop(), 0) << daemon_->errors();
  const std::string log = daemon_->log();
  const std::string listening = "INFO talvo_clientd: talvo-clientd listening; point agents at " + url +
                                "/v1 address=" + daemon_->address() + " sub_account=" + folder_.sub_account() + "\n";
  EXPECT_NE(log.find(listening), std::string::npos) << log;
  EXPECT_NE(log.find(" WARN talvo_clientd::server: the gateway is not attested to run in a TEE; its operator could "
                     "read requests\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO talvo_clientd: shutting down\n"), std::string::npos) << log;
  EXPECT_EQ(daemon_->errors(), "");
  EXPECT_EQ(file_text(folder_.state_file()),
            "{\n"
            "  \"deployment\": \"84532:0x1111111111111111111111111111111111111111\",\n"
            "  \"sub_account\": \"" +
                folder_.sub_account() +
                "\",\n"
                "  \"verified\": \"0\",\n"
                "  \"acknowledged\": \"0\",\n"
                "  \"abandoned\": \"0\",\n"
                "  \"last_sent\": \"0\",\n"
                "  \"agents\": {}\n"
                "}");
}

TEST_F(DaemonRun, UnknownRoutesAndMethodsAndAChatWithoutModel) {
  auto missing = get("/healthz/");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":{"message":"no such route","type":"talvo_error","code":"not_found"}})");
  auto wrong = gateway_sim_testing::call(daemon_->endpoint(), {"POST", "/healthz", {}, "x"});
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow").value_or(""), "GET, HEAD");
  // HEAD: the head of the GET's answer and not one byte of its body.
  http::testing::RawClient head_client(daemon_->endpoint().port());
  ASSERT_TRUE(head_client.send("HEAD /v1/models HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"));
  auto head = head_client.read_answer(true, std::chrono::milliseconds(10'000));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_NE(http::find_field(head->fields, "content-length").value_or("0"), "0");
  EXPECT_TRUE(head_client.closed_within(std::chrono::milliseconds(10'000)));
  EXPECT_EQ(head_client.pending(), "");
  auto chat = gateway_sim_testing::call(daemon_->endpoint(), {"POST", "/v1/chat/completions", {}, "{}"});
  EXPECT_EQ(chat.status, 400u);
  EXPECT_EQ(chat.body, R"({"error":{"message":"model is required","type":"talvo_error","code":"invalid_request"}})");
}

TEST_F(DaemonRun, ARequestStillInProgressAtCtrlCIsLeftBehindAfterTenSeconds) {
  // A body that never comes whole keeps its request reading for longer than the shutdown waits.
  const auto endpoint = daemon_->endpoint();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket stalled(io);
  stalled.connect(endpoint);
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1000\r\n\r\n{\"model\":";
  boost::asio::write(stalled, boost::asio::buffer(head));
  // A connection accepted after it is answered: the accept loop has taken the stalled one up.
  EXPECT_EQ(get("/healthz").status, 200u);

  EXPECT_EQ(daemon_->stop(), 0) << daemon_->errors();
  const std::string log = daemon_->log();
  const auto in_flight = log.find(" WARN talvo_clientd::server: requests still in flight at shutdown\n");
  EXPECT_NE(in_flight, std::string::npos) << log;
  EXPECT_LT(log.find(" INFO talvo_clientd: shutting down\n"), in_flight);
  EXPECT_TRUE(std::filesystem::exists(folder_.state_file()));
}

}  // namespace
}  // namespace talvo::e2e
