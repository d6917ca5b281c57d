#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <vector>

namespace talvo::clientd {

namespace {

constexpr const char* kProgram = "talvo-clientd";
constexpr const char* kVersionLine = "talvo-clientd 0.4.0";
constexpr const char* kAbout = "Talvo local daemon";
constexpr const char* kLongAbout =
    "Talvo local daemon: redacts, signs and meters AI agent requests before they leave the machine";
constexpr const char* kConfigHelp = "Configuration file [default: ~/.talvo/clientd.toml]";
constexpr const char* kConfigEnv = "TALVO_CLIENTD_CONFIG";
constexpr int kUsageStatus = 2;

// The parser and the places it stores what it read. `--config` is global: each command has its
// own copy of the option, and the one given deepest in the command line wins.
class CliDefinition {
 public:
  CLI::App app{kAbout, kProgram};
  CLI::App* run = nullptr;
  CLI::App* keys = nullptr;
  CLI::App* keys_new = nullptr;
  CLI::App* keys_show = nullptr;
  CLI::App* help = nullptr;
  CLI::App* keys_help = nullptr;

  std::vector<std::pair<CLI::Option*, std::string>> configs;  // outermost command first
  std::string master;
  std::string key_file;
  CLI::Option* master_option = nullptr;
  CLI::Option* key_file_option = nullptr;
  bool force = false;
  std::vector<std::string> help_path;
  std::vector<std::string> keys_help_path;

  CliDefinition() {
    configs.reserve(8);  // the options point into this vector's strings
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", kVersionLine, "Print version");
    app.require_subcommand(0, 1);
    add_config(app, true);

    run = app.add_subcommand("run", "Run the daemon (the default)");
    add_config(*run, false);

    keys = app.add_subcommand("keys", "Manage the sub-account session key");
    keys->require_subcommand(1);
    add_config(*keys, false);

    keys_new = keys->add_subcommand("new", "Create a session key and print the sub-account to spawn for it");
    add_config(*keys_new, false);
    master_option =
        keys_new->add_option("--master", master, "Master owner address [default: `master` from the configuration]")
            ->option_text("<MASTER>");
    key_file_option =
        keys_new
            ->add_option("--key-file", key_file, "Where to write the key [default: `key_file` from the configuration]")
            ->option_text("<KEY_FILE>");
    keys_new->add_flag("--force", force, "Replace an existing key file");

    keys_show = keys->add_subcommand("show", "Print the session key's public half and its sub-account");
    add_config(*keys_show, false);

    keys_help = keys->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    keys_help->add_option("command", keys_help_path, "The subcommand whose help to print");
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("command", help_path, "The subcommand whose help to print");
  }

  // The help text of `command`, the long description at the top.
  // Formatted directly: CLI::App::help() would show the help of a selected subcommand instead.
  std::string help_of(CLI::App* command) {
    std::string usage_name = command->get_name();
    for (CLI::App* up = command->get_parent(); up != nullptr; up = up->get_parent())
      usage_name = up->get_name() + " " + usage_name;
    if (command == &app) app.description(kLongAbout);
    std::string text = command->get_formatter()->make_help(command, usage_name, CLI::AppFormatMode::Normal);
    app.description(kAbout);
    return text;
  }

  std::optional<std::filesystem::path> config() const {
    for (auto it = configs.rbegin(); it != configs.rend(); ++it)
      if (it->first->count() > 0) return std::filesystem::path(it->second);
    return std::nullopt;
  }

 private:
  void add_config(CLI::App& command, bool with_env) {
    configs.emplace_back(nullptr, std::string());
    auto& slot = configs.back();
    slot.first = command.add_option("--config", slot.second, kConfigHelp)->option_text("<CONFIG>");
    if (with_env) slot.first->envname(kConfigEnv);
  }
};

// Follows `path` from `start` through the subcommand names of a `help` subcommand; nothing when
// a name is not a subcommand there.
CLI::App* find_command(CLI::App* start, const std::vector<std::string>& path) {
  CLI::App* at = start;
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : at->get_subcommands([](CLI::App*) { return true; }))
      if (sub->get_name() == name) next = sub;
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CliDefinition d;
  try {
    d.app.parse(argc, argv);
  } catch (const CLI::CallForAllHelp&) {
    CLI::App* at = &d.app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    out << d.help_of(at);
    return CliExit{0};
  } catch (const CLI::ParseError& e) {
    // `keys` with nothing after it asks for the help of `keys`, as a usage error.
    bool bare_keys =
        argc > 1 && std::string_view(argv[argc - 1]) == "keys" && d.keys->parsed() && d.keys->get_subcommands().empty();
    if (bare_keys) {
      err << d.help_of(d.keys);
      return CliExit{kUsageStatus};
    }
    int status = d.app.exit(e, out, err);
    return CliExit{status == 0 ? 0 : kUsageStatus};
  }

  for (auto [help, start, path] :
       {std::tuple{d.help, &d.app, &d.help_path}, std::tuple{d.keys_help, d.keys, &d.keys_help_path}}) {
    if (!help->parsed()) continue;
    CLI::App* target = find_command(start, *path);
    if (target == nullptr) {
      err << "error: unrecognized subcommand '" << path->back() << "'\n\n" << d.help_of(start);
      return CliExit{kUsageStatus};
    }
    out << d.help_of(target);
    return CliExit{0};
  }

  Cli result;
  result.config = d.config();
  if (d.run->parsed()) {
    result.command = RunCommand{};
  } else if (d.keys_show->parsed()) {
    result.command = KeysCommand{KeysShow{}};
  } else if (d.keys_new->parsed()) {
    KeysNew keys_new;
    if (d.master_option->count() > 0) keys_new.master = d.master;
    if (d.key_file_option->count() > 0) keys_new.key_file = std::filesystem::path(d.key_file);
    keys_new.force = d.force;
    result.command = KeysCommand{std::move(keys_new)};
  }
  return result;
}

}  // namespace talvo::clientd
