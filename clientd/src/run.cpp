#include "run.h"

#include "config.h"
#include "keys.h"
#include "runtime.h"

namespace talvo::clientd {

boost::asio::awaitable<Result<void>> run_daemon(Runtime&, const std::filesystem::path& config_path) {
  auto config = load_config(config_path);
  if (!config) co_return talvo::unexpected(config.error());
  auto key = load_session_key(config->key_file);
  if (!key) co_return talvo::unexpected(key.error());
  co_return fail("the local API server is not built yet");
}

}  // namespace talvo::clientd
