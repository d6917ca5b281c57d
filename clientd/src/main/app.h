// The daemon's main body: logging, the command line, and the dispatch to one command.
#pragma once

#include <talvo/error.h>

#include <boost/asio/awaitable.hpp>

namespace talvo::clientd {

class Runtime;

// Sets up logging (NO_COLOR, SPDLOG_LEVEL), parses the command line, resolves the configuration
// path and runs the chosen command. Gives the exit status when the command line parser ended the
// process itself (0 after help or version, 2 after a usage error) or 0 after a command
// succeeded; the command's error otherwise.
boost::asio::awaitable<Result<int>> async_main(Runtime& runtime, int argc, const char* const* argv);

}  // namespace talvo::clientd
