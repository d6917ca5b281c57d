// The real talvo-clientd in front of the real talvo-gateway-sim, each a process of its own in a
// temporary folder: a session key, a configuration with a few agents, the daemon's address read
// from its listening line, and its state file read after it stopped.
#pragma once

#include <talvo/gateway_sim_testing/http_call.h>
#include <talvo/gateway_sim_testing/sim_process.h>
#include <talvo/testing/process.h>
#include <talvo/testing/temp_dir.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace talvo::e2e {

namespace fs = std::filesystem;
using gateway_sim_testing::HttpAnswer;
using gateway_sim_testing::HttpCall;

// Reads the whole file as bytes. A file that does not exist yet gives an empty string, so the log
// can be polled before the daemon has written anything.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A policy that denies every request with the code 7.
inline constexpr std::string_view kDenyingPolicy = R"((module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) i32.const 0)
  (func (export "check") (param i32 i32) (result i32) i32.const 7)))";

// Owns one temporary folder holding the key, the configuration, the daemon's combined output and
// its state file. The constructor starts the simulator first, because the daemon's configuration
// needs the simulator's base URL. If the simulator fails to start, nothing else is written or
// started, and ready() stays false.
class Daemon {
 public:
  // Starts the simulator and the daemon; `extra` goes at the end of the configuration.
  explicit Daemon(const std::string& extra = "") {
    // The same key file goes to the simulator and, through key_file, into the daemon's
    // configuration.
    key_file_ = dir_.write("session.key", "0101010101010101010101010101010101010101010101010101010101010101\n");
    protocol::Deployment deployment;
    // These values must agree with the configuration text below: a vault filled with byte 0x11 is
    // the "0x1111…" address, and a master filled with 0x22 is the "0x2222…" one.
    deployment.chain_id = 84532;
    deployment.vault.fill(0x11);
    protocol::Address master;
    master.fill(0x22);
    sim_ = gateway_sim_testing::SimulatorProcess::start({deployment, master, key_file_, {}, dir_.path()});
    if (!sim_) return;
    const auto policy = dir_.write("deny.wat", kDenyingPolicy);
    // Port 0 lets the system choose the listening port, which start() then reads from the log.
    // `extra` comes before the first table header because in TOML any key after `[agents.capped]`
    // would belong to that agent. The capped agent's cap of 0.000001 USD and the denied agent's
    // always-denying policy give tests agents that are refused.
    config_ = dir_.write("clientd.toml", "listen = \"127.0.0.1:0\"\ngateway_url = \"" + sim_->base_url() +
                                             "\"\nchain_id = 84532\n"
                                             "vault = \"0x1111111111111111111111111111111111111111\"\n"
                                             "master = \"0x2222222222222222222222222222222222222222\"\n"
                                             "key_file = \"" +
                                             key_file_.string() + "\"\nstate_file = \"" + state_file().string() +
                                             "\"\nidle_receipt_seconds = 1\n" + extra +
                                             "\n[agents.capped]\ndaily_cap_usd = \"0.000001\"\n"
                                             "[agents.denied]\npolicy = \"" +
                                             policy.string() + "\"\n");
    start();
  }

  // Stops only a daemon still running, so a test that already called stop() is not interrupted a
  // second time.
  ~Daemon() {
    if (daemon_ && daemon_->running()) stop();
  }

  // Starts the daemon (again) and waits (up to 20 s) for its listening line.
  void start() {
    // Standard output and standard error share one file, so log() returns both.
    out_ = dir_.path() / "daemon.stdout";
    daemon_.emplace(testing::Child::start(
        TALVO_CLIENTD_BINARY, {{"--config", config_.string(), "run"}, std::nullopt, std::nullopt, out_, out_}));
    const std::string marker = "point agents at http://";
    // Polls 2000 times at 10 ms, which is about 20 s, rereading the whole log each time.
    for (int i = 0; i < 2000; ++i) {
      const auto log = slurp(out_);
      const auto at = log.find(marker);
      if (at != std::string::npos) {
        const auto start = at + marker.size();
        const auto end = log.find("/v1", start);
        const auto address = log.substr(start, end - start);
        const auto colon = address.rfind(':');
        endpoint_ = {boost::asio::ip::make_address(address.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The endpoint keeps port 0 here, which ready() reports as not started.
    ADD_FAILURE() << "the daemon did not start:\n" << slurp(out_);
  }

  // Ctrl-C, then the exit status.
  int stop() {
    // Sends an interrupt, like Ctrl-C, and then blocks until the process exits.
    daemon_->interrupt();
    return daemon_->wait();
  }

  HttpAnswer chat(std::string body, http::Fields headers = {}, gateway_sim_testing::CallLimits limits = {}) const {
    HttpCall call{"POST", "/v1/chat/completions", std::move(headers), std::move(body)};
    // Appended after the caller's headers, so every chat is sent as JSON.
    call.headers.push_back({"content-type", "application/json"});
    return gateway_sim_testing::call(endpoint_, call, limits);
  }

  HttpAnswer get(std::string target) const { return gateway_sim_testing::call(endpoint_, {"GET", std::move(target)}); }

  const gateway_sim_testing::SimulatorProcess& sim() const { return *sim_; }
  bool ready() const { return sim_.has_value() && endpoint_.port() != 0; }
  fs::path state_file() const { return dir_.path() / "state.json"; }
  // Parsing without exceptions gives a discarded value, not a throw, when the state file is
  // missing or not valid JSON.
  nlohmann::json state() const { return nlohmann::json::parse(slurp(state_file()), nullptr, false); }
  std::string log() const { return slurp(out_); }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  // Declared first, so it is built before and destroyed after the files and processes that use it.
  const testing::TempDir dir_;
  fs::path key_file_;
  fs::path config_;
  fs::path out_;
  std::optional<gateway_sim_testing::SimulatorProcess> sim_;
  std::optional<testing::Child> daemon_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

inline std::string chat_body(std::string_view prompt, std::string_view extra = "") {
  return gateway_sim_testing::chat_body(prompt, extra);
}

// For example, scenario("overclaim", "\"stream\":true") adds the members
// "sim_scenario":"overclaim","stream":true to a chat with the prompt "hello".
inline std::string scenario(std::string_view name, std::string_view extra = "") {
  std::string members = "\"sim_scenario\":\"" + std::string(name) + "\"";
  if (!extra.empty()) members += "," + std::string(extra);
  return chat_body("hello", members);
}

// Returns "" for a body that is not JSON or that has no "error" object, and also when that object
// has no "code".
inline std::string error_code(const HttpAnswer& answer) {
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return "";
  return body["error"].value("code", "");
}

}  // namespace talvo::e2e
