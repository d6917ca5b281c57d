#include "main/run.h"

#include "config/config.h"
#include "config/key_file.h"
#include "base/runtime.h"

namespace talvo::clientd {

boost::asio::awaitable<Result<void>> run_daemon(Runtime&, const std::filesystem::path& config_path) {
  const Config config = TALVO_CO_TRY(load_config(config_path));
  TALVO_CO_TRY(load_session_key(config.key_file));
  co_return fail("the local API server is not built yet");
}

}  // namespace talvo::clientd
