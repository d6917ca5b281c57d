// talvo-gateway-sim: the simulator as a program. Writes the base URL it serves on as the first
// line of standard output (so that a test that asked for port 0 learns the port), one line per
// request on standard error, and stops on Ctrl-C or SIGTERM.
#include <talvo/gateway_sim/options.h>
#include <talvo/gateway_sim/simulator.h>
#include <talvo/os/console.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Enough threads for a thousand streams on loopback, few enough for a shared test machine.
constexpr unsigned kMaxThreads = 4;

unsigned thread_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads); }

// Serves until the simulator is shut down, then lets go of the signal wait, so that the runtime
// runs out of work and the program ends.
boost::asio::awaitable<void> serve_until_stopped(std::shared_ptr<talvo::gateway_sim::Simulator> simulator,
                                                 boost::asio::signal_set& signals) {
  co_await simulator->serve();
  boost::asio::post(signals.get_executor(), [&signals] { signals.cancel(); });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvo::gateway_sim;
  // Exact bytes, as on every other system: a reader of the first line finds no CR before its end.
  talvo::os::prepare_console();
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine command_line = parse_command_line(args, std::cout, std::cerr);
  if (!command_line.options) return command_line.exit_status;
  command_line.options->log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };

  boost::asio::io_context io;
  auto simulator = Simulator::create(io.get_executor(), std::move(*command_line.options));
  if (!simulator) {
    std::cerr << "Error: " << simulator.error().chain_text() << "\n";
    return 1;
  }
  std::cout << (*simulator)->base_url() << std::endl;

  // The signal wait and its cancellation share a strand: a signal_set is not safe across threads.
  auto strand = boost::asio::make_strand(io);
  boost::asio::signal_set signals(strand, SIGINT, SIGTERM);
#ifdef _WIN32
  // Ctrl-Break typed into its console stops it too.
  signals.add(SIGBREAK);
#endif
  signals.async_wait([simulator = *simulator](const boost::system::error_code& ec, int) {
    if (!ec) simulator->shutdown();
  });
  auto served = boost::asio::co_spawn(io, serve_until_stopped(*simulator, signals), boost::asio::use_future);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < thread_count(); ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  served.get();
  return 0;
}
