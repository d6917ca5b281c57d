#include "main/app.h"

#include "main/cli.h"
#include "main/keys.h"
#include "base/logging.h"
#include "config/paths.h"
#include "main/run.h"
#include "base/runtime.h"

#include <talvo/os/console.h>
#include <talvo/os/environment.h>

#include <iostream>

namespace talvo::clientd {

boost::asio::awaitable<Result<int>> async_main(Runtime& runtime, int argc, const char* const* argv) {
  os::prepare_console();
  const auto no_colour = os::environment_variable("NO_COLOR");
  const auto filter = os::environment_variable("SPDLOG_LEVEL");
  bool colour = logging::colour_from_env(no_colour ? no_colour->c_str() : nullptr);
  logging::install(logging::filter_from_env(filter ? filter->c_str() : nullptr), colour);

  auto parsed = parse_cli(argc, argv, std::cout, std::cerr);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::cout.flush();
    co_return exit->status;
  }
  Cli& cli = std::get<Cli>(parsed);

  std::filesystem::path config_path;
  if (cli.config)
    config_path = *cli.config;
  else
    config_path = TALVO_CO_TRY(default_config_path());

  Result<void> outcome;
  if (!cli.command || std::holds_alternative<RunCommand>(*cli.command)) {
    outcome = co_await run_daemon(runtime, config_path);
  } else {
    const auto& keys = std::get<KeysCommand>(*cli.command);
    if (const auto* keys_new_command = std::get_if<KeysNew>(&keys))
      outcome = keys_new(config_path, keys_new_command->master, keys_new_command->key_file, keys_new_command->force);
    else
      outcome = keys_show(config_path);
  }
  if (!outcome) co_return talvo::unexpected(outcome.error());
  co_return 0;
}

}  // namespace talvo::clientd
