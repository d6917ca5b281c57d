#include "main/run.h"

#include "base/async.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "config/config.h"
#include "server/app_state.h"
#include "server/receipt_tasks.h"
#include "server/setup.h"
#include "server/state_save.h"

#include <talvo/protocol/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <optional>
#include <utility>

namespace talvo::clientd {

namespace {

namespace asio = boost::asio;

// The Ctrl-C handler of the wait below. It exists only from the listening line to the first
// Ctrl-C: a Ctrl-C before it (while starting) or after it (while shutting down) gets the system's
// default handling, which ends the process at once. It is made before the listening line is
// written, so that a Ctrl-C of an agent's supervisor that has seen the line always stops the
// daemon gracefully. A registration that fails leaves nothing, as if Ctrl-C had come.
void handle_ctrl_c(std::optional<asio::signal_set>& signals, const asio::any_io_executor& executor) {
  try {
    signals.emplace(executor);
    signals->add(SIGINT);
#ifndef _WIN32
    signals->add(SIGTERM);
#endif
  } catch (const boost::system::system_error&) {
    signals.reset();
  }
}

// Waits for the first Ctrl-C, then gives the default handling back.
asio::awaitable<void> wait_for_ctrl_c(std::optional<asio::signal_set>& signals) {
  if (!signals) co_return;
  auto [ec, signal_number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)signal_number;
  signals.reset();
}

asio::awaitable<void> join_all(const std::vector<Task>& tasks) {
  for (const Task& task : tasks) co_await task.join();
}

}  // namespace

asio::awaitable<void> shutdown_server(RunningServer running) {
  running.shutdown.send();
  auto served = co_await with_timeout(running.serve.join(), kServeShutdownWait);
  if (!served) logging::log(logging::Level::warn, "talvo_clientd::server", "requests still in flight at shutdown");
  // No time limit: the tasks end at their next wait, after the pass they are in.
  co_await join_all(running.tasks);
  co_await send_final_receipt(running.state);
  co_await persist_state(running.state);
}

namespace {

// From the listening line to the end of the shutdown: nothing here can fail.
asio::awaitable<void> serve_until_ctrl_c(RunningServer running) {
  const std::string address = display_address(running.local_addr);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<asio::signal_set> signals;
  handle_ctrl_c(signals, executor);
  logging::log(logging::Level::info, "talvo_clientd",
               "talvo-clientd listening; point agents at http://" + address + "/v1",
               {logging::display("address", address),
                logging::display("sub_account", protocol::format_address(running.state->gateway->sub_account()))});
  co_await wait_for_ctrl_c(signals);
  logging::log(logging::Level::info, "talvo_clientd", "shutting down");
  co_await shutdown_server(std::move(running));
}

}  // namespace

asio::awaitable<Result<void>> run_daemon(Runtime& runtime, const std::filesystem::path& config_path) {
  auto config = load_config(config_path);
  if (!config) co_return talvo::unexpected(std::move(config).error());
  auto setup = co_await setup_server(std::move(*config), runtime);
  if (!setup) co_return talvo::unexpected(std::move(setup).error());
  co_await serve_until_ctrl_c(std::move(*setup));
  co_return Result<void>{};
}

}  // namespace talvo::clientd
