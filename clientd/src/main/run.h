// The `run` command: the daemon proper.
#pragma once

#include <talvo/error.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace talvo::clientd {

class Runtime;

// Loads the configuration at `config_path` and the session key it names. The local API server
// is not part of this build yet: after both have loaded, the command fails saying so.
boost::asio::awaitable<Result<void>> run_daemon(Runtime& runtime, const std::filesystem::path& config_path);

}  // namespace talvo::clientd
