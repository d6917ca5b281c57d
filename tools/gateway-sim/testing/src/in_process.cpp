/*
 * Runs the simulator on its own io_context inside the test process. The constructor creates it,
 * starts serve() as a coroutine whose end is tracked by a future, and hands the context to two
 * threads. The destructor asks for shutdown, waits up to ten seconds for serve() to finish, then
 * stops the context and joins the threads.
 */
#include <talvo/error.h>
#include <talvo/gateway_sim_testing/in_process.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace talvo::gateway_sim_testing {

namespace {

constexpr int kThreads = 2;
constexpr auto kShutdownWait = std::chrono::seconds(10);

}  // namespace

InProcessSimulator::InProcessSimulator(gateway_sim::SimulatorOptions options) {
  Result<std::shared_ptr<gateway_sim::Simulator>> created =
      gateway_sim::Simulator::create(io_.get_executor(), std::move(options));
  if (!created) {
    ADD_FAILURE() << "the simulator did not start: " << created.error().chain_text();
    return;
  }
  simulator_ = *created;
  served_ = boost::asio::co_spawn(io_, simulator_->serve(), boost::asio::use_future);
  // serve() is spawned before the threads start, so io_.run() has work queued and does not return
  // at once.
  for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
}

InProcessSimulator::~InProcessSimulator() {
  if (simulator_) {
    simulator_->shutdown();
    if (served_.wait_for(kShutdownWait) != std::future_status::ready) ADD_FAILURE() << "the simulator did not stop";
  }
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace talvo::gateway_sim_testing
