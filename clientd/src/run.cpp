#include "run.h"

#include "runtime.h"

namespace talvo::clientd {

boost::asio::awaitable<Result<void>> run_daemon(Runtime&, const std::filesystem::path&) {
  co_return fail("the local API server is not built yet");
}

}  // namespace talvo::clientd
