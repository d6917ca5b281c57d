// A daemon set up in the test's own process against the gateway simulator: a key file and a
// configuration in a temporary folder, the runtime, setup_server, and the shutdown at the end.
#pragma once

#include "base/logging.h"
#include "base/runtime.h"
#include "config/config.h"
#include "config/key_file.h"
#include "server/app_state.h"
#include "server/setup.h"

#include <talvo/gateway_sim/options.h>
#include <talvo/gateway_sim_testing/in_process.h>
#include <talvo/testing/log_capture.h>
#include <talvo/testing/temp_dir.h>
#include <talvo/testing/text.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace talvo::clientd::server_testing {

namespace fs = std::filesystem;

inline const protocol::Deployment kDeployment{
    84532, protocol::Address{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                             0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
inline const protocol::Address kMaster{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                       0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Runs `work` on the runtime to its end and gives its value.
template <class T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> work) {
  // The future needs a value it can build before the work ends.
  return *boost::asio::co_spawn(runtime.io(), optional_of(std::move(work)), boost::asio::use_future).get();
}
inline void run_on(Runtime& runtime, boost::asio::awaitable<void> work) {
  boost::asio::co_spawn(runtime.io(), std::move(work), boost::asio::use_future).get();
}

using talvo::testing::LogCapture;

class DaemonFixture {
 public:
  DaemonFixture() {
    auto key = create_session_key_file(key_file(), false);
    EXPECT_TRUE(key) << key.error().chain_text();
    public_key_ = key->public_key();
    auto runtime = Runtime::build();
    EXPECT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  ~DaemonFixture() { stop(); }

  fs::path key_file() const { return dir_.path() / "keys" / "session.key"; }
  fs::path state_file() const { return dir_.path() / "state" / "state.json"; }
  const talvo::testing::TempDir& dir() const { return dir_; }
  Runtime& runtime() { return *runtime_; }
  protocol::Address sub_account() const { return derive_sub_account(kMaster, public_key_); }

  // The simulator's options for this daemon's key (501 for the attestation).
  gateway_sim::SimulatorOptions simulator_options() const {
    gateway_sim::SimulatorOptions options;
    options.deployment = kDeployment;
    options.sub_account = sub_account();
    options.session_public_key = public_key_;
    options.models = gateway_sim::default_models();
    return options;
  }

  // The configuration text: the deployment, listen on 127.0.0.1 port 0, the fixture's files, and
  // `extra` lines.
  std::string config_text(const std::string& gateway_url, const std::string& extra = "") const {
    return "gateway_url = \"" + gateway_url + "\"\nchain_id = 84532\n" +
           "vault = \"0x1111111111111111111111111111111111111111\"\n" +
           "master = \"0x2222222222222222222222222222222222222222\"\n" + "listen = \"127.0.0.1:0\"\n" +
           "key_file = " + talvo::testing::toml_string(key_file().string()) +
           "\nstate_file = " + talvo::testing::toml_string(state_file().string()) + "\n" + extra;
  }

  Result<Config> config(const std::string& gateway_url, const std::string& extra = "") const {
    return load_config(dir_.write("clientd.toml", config_text(gateway_url, extra)));
  }

  // setup_server on the runtime; a running server is kept for stop().
  Result<void> setup(Config config, http::ServerOptions options = {}) {
    auto running = run_on(*runtime_, setup_server(std::move(config), *runtime_, options));
    if (!running) return talvo::unexpected(running.error());
    running_.emplace(std::move(*running));
    return {};
  }

  RunningServer& running() { return *running_; }
  std::shared_ptr<AppState> app() { return running_->state; }

  // The shutdown as the run path starts it: the watch, then every task's end.
  void stop() {
    if (!running_) return;
    running_->shutdown.send();
    run_on(*runtime_, join_all(&*running_));
    running_.reset();
  }

 private:
  static boost::asio::awaitable<void> join_all(RunningServer* running) {
    co_await running->serve.join();
    for (const Task& task : running->tasks) co_await task.join();
  }

  talvo::testing::TempDir dir_;
  protocol::Hash32 public_key_{};
  std::unique_ptr<Runtime> runtime_;
  std::optional<RunningServer> running_;
};

}  // namespace talvo::clientd::server_testing
