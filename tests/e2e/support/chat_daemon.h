// The chat road end to end: the gateway simulator's program and the real daemon in front of it,
// chat requests to the daemon, and the books of both sides read back and held against each other.
#pragma once

#include "daemon_process.h"

#include <talvo/gateway_sim_testing/http_call.h>
#include <talvo/gateway_sim_testing/sim_process.h>
#include <talvo/protocol/amount.h>
#include <talvo/testing/temp_dir.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::e2e {

using gateway_sim_testing::CallLimits;
using gateway_sim_testing::HttpAnswer;
using gateway_sim_testing::HttpCall;
using gateway_sim_testing::SimulatorProcess;

class ChatDaemon {
 public:
  // Starts the simulator; start() then puts the daemon in front of it.
  ChatDaemon();

  // Writes a file into the fixture's folder (a policy, say) and gives its path.
  std::filesystem::path write(const std::string& name, std::string_view text) const;
  // Starts the daemon with `extra` TOML lines at the end of its configuration; false (the test has
  // then failed) when it does not start.
  bool start(const std::string& extra = "", std::vector<std::string> env = {});

  bool ready() const { return sim_ && daemon_; }
  const SimulatorProcess& sim() const { return *sim_; }
  const DaemonProcess& daemon() const { return *daemon_; }
  std::string log() const { return daemon_ ? daemon_->log() + daemon_->errors() : ""; }
  // Ctrl-C, and the exit status.
  int stop() { return daemon_->stop(); }
  // The daemon's state file, null when it cannot be read.
  nlohmann::json state() const;

  // POST /v1/chat/completions with `body` as JSON.
  HttpAnswer chat(std::string body, http::Fields headers = {}, CallLimits limits = {}) const;
  HttpCall chat_call(std::string body, http::Fields headers = {}) const;

 private:
  talvo::testing::TempDir dir_;
  DaemonFolder folder_{dir_.path() / "daemon"};
  std::optional<SimulatorProcess> sim_;
  std::optional<DaemonProcess> daemon_;
};

// A chat request for the simulator's model with one user message and `extra` members.
std::string chat_body(std::string_view prompt, std::string_view extra = "");
// A chat request that asks the simulator for `scenario` ("drop_stream", "overclaim:5", ...).
std::string scenario_body(std::string_view scenario, std::string_view extra = "");
// The `code` of the daemon's (or the relayed gateway's) error body, "" when there is none.
std::string error_code(const HttpAnswer& answer);
// A decimal amount of the state file or the simulator's records; 0 when absent.
protocol::U128 amount(const nlohmann::json& value);

// Waits (up to `limit`) for `done`; true when it came.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30));

// What is wrong with the daemon's books (its state file) held against the simulator's records
// once nothing is pending, or "" when they balance:
// - verified is the simulator's booked total;
// - abandoned is the sum of the worst cases of the chat answers that broke before their charge;
// - acknowledged is 0 or a claim the simulator made, and at least every claim the daemon could
//   account for when it came (the honest ones); an over-claim may be acknowledged when it fitted
//   the worst cases then pending, so no tighter bound holds from outside;
// - last_sent is the highest receipt of a request the simulator answered with success, and after
//   the shutdown's final receipt it is acknowledged.
std::string books_mismatch(const nlohmann::json& state, const nlohmann::json& records, bool after_shutdown);

// Waits (up to 30 s: the state file follows the ledger by a save) for the books to balance and
// fails the calling test with the mismatch when they do not.
void expect_books_balance(const ChatDaemon& daemon, bool after_shutdown);

}  // namespace talvo::e2e
