// The simulator in the test's own process, on 127.0.0.1 and a port of its own, served by two
// threads of its own until the fixture is destroyed.
#pragma once

#include <talvo/gateway_sim/simulator.h>

#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace talvo::gateway_sim_testing {

class InProcessSimulator {
 public:
  // Fails the calling test when the simulator cannot be created.
  explicit InProcessSimulator(gateway_sim::SimulatorOptions options);
  InProcessSimulator(const InProcessSimulator&) = delete;
  InProcessSimulator& operator=(const InProcessSimulator&) = delete;
  // Shuts the simulator down and waits for its threads.
  ~InProcessSimulator();

  gateway_sim::Simulator& simulator() { return *simulator_; }
  gateway_sim::Simulator* operator->() { return simulator_.get(); }
  boost::asio::ip::tcp::endpoint endpoint() const { return simulator_->local_endpoint(); }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<gateway_sim::Simulator> simulator_;
  std::future<void> served_;
  std::vector<std::thread> threads_;
};

}  // namespace talvo::gateway_sim_testing
