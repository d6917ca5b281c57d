// The talvo-gateway-sim program started on 127.0.0.1 port 0, for end-to-end tests: the fixture
// reads the address it prints and talks to its admin endpoints.
#pragma once

#include <talvo/gateway_sim_testing/http_call.h>
#include <talvo/protocol/types.h>
#include <talvo/testing/process.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::gateway_sim_testing {

// The path of the built talvo-gateway-sim.
std::filesystem::path simulator_binary();

struct SimulatorProcessOptions {
  protocol::Deployment deployment;
  protocol::Address master{};
  std::filesystem::path session_key_file;  // the daemon's key file
  std::vector<std::string> extra_args{};   // further options, such as --model or --attestation
  // Where the program's standard output and error go (sim.stdout, sim.stderr).
  std::filesystem::path work_dir;
};

class SimulatorProcess {
 public:
  // Starts the program and waits (up to 10 s) for the address it prints; fails the calling test
  // and gives nothing when it does not come.
  static std::optional<SimulatorProcess> start(const SimulatorProcessOptions& options);

  SimulatorProcess(SimulatorProcess&&) = default;
  // Stops the program (as Ctrl-C does) and waits for it.
  ~SimulatorProcess();

  // "http://127.0.0.1:PORT": the daemon's gateway_url.
  const std::string& base_url() const { return base_url_; }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  // What the program wrote on standard error so far (one line per request).
  std::string log() const;

  // GET /admin/records, parsed; a failed read fails the calling test and gives null.
  nlohmann::json records() const;
  // POST /admin/scenario with {"scenario": scenario, "times": times, "on": on}; true when taken.
  bool set_scenario(const std::string& scenario, std::optional<std::uint64_t> times = std::nullopt,
                    const std::string& on = "chat") const;

  // Stops the program as Ctrl-C does and gives its exit status.
  int stop();

 private:
  SimulatorProcess(testing::Child child, std::string base_url, boost::asio::ip::tcp::endpoint endpoint,
                   std::filesystem::path stderr_file)
      : child_(std::move(child)),
        base_url_(std::move(base_url)),
        endpoint_(std::move(endpoint)),
        stderr_file_(std::move(stderr_file)) {}

  std::optional<testing::Child> child_;
  std::string base_url_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::filesystem::path stderr_file_;
};

}  // namespace talvo::gateway_sim_testing
