// The `run` command: the daemon proper.
#pragma once

#include <talvo/error.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace talvo::clientd {

class Runtime;
struct RunningServer;

// How long the shutdown waits for the serve task before it goes on without it.
inline constexpr std::chrono::seconds kServeShutdownWait{10};

// Loads the configuration, sets the server up, logs "talvo-clientd listening; point agents at
// http://{}/v1" (fields `address` and `sub_account`), waits for Ctrl-C (SIGINT or SIGTERM; the
// console's Ctrl-C on Windows), logs "shutting down" and shuts the server down. Fails only with
// the configuration's or the set-up's error, unchanged; from the listening line on it succeeds.
boost::asio::awaitable<Result<void>> run_daemon(Runtime& runtime, const std::filesystem::path& config_path);

// The shutdown sequence, strictly in order: the watch set (when anyone still listens); the serve
// task awaited for at most kServeShutdownWait ("requests still in flight at shutdown" when it
// runs on, left running); every background task awaited; the final receipt; the final save on the
// blocking pool. Every step only warns; it cannot fail.
boost::asio::awaitable<void> shutdown_server(RunningServer running);

}  // namespace talvo::clientd
