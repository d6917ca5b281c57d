// The command line: `talvo-clientd [--config <CONFIG>] [run | keys new [...] | keys show]`.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace talvo::clientd {

struct RunCommand {
  friend bool operator==(const RunCommand&, const RunCommand&) = default;
};

// `keys new`: create a session key.
struct KeysNew {
  std::optional<std::string> master;
  std::optional<std::filesystem::path> key_file;
  bool force = false;
  friend bool operator==(const KeysNew&, const KeysNew&) = default;
};

// `keys show`: print the session key's public half.
struct KeysShow {
  friend bool operator==(const KeysShow&, const KeysShow&) = default;
};

using KeysCommand = std::variant<KeysNew, KeysShow>;
using Command = std::variant<RunCommand, KeysCommand>;

// The parsed command line.
struct Cli {
  // From --config, or from TALVO_CLIENTD_CONFIG when the option is absent.
  std::optional<std::filesystem::path> config;
  // Absent when no subcommand was given (the daemon then runs).
  std::optional<Command> command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The parser has answered on its own (help, version, or a refused command line) and the process
// ends with `status`: 0 after help or version, 2 after a usage error.
struct CliExit {
  int status;
};

// Parses `argv` (argv[0] is the program) against the command definition (program name, version,
// help texts, options and subcommands). Help and version texts go to `out`, usage errors with the
// usage to `err`; either way the result is a CliExit. Reads TALVO_CLIENTD_CONFIG from the
// environment.
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace talvo::clientd
