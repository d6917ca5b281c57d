#include "base/runtime.h"

#include <exception>
#include <system_error>

namespace talvo::clientd {

namespace {

// The blocking pool's size: blocking jobs are few (file writes), but one slow disk must not
// hold up the others.
constexpr std::size_t kBlockingThreads = 4;

}  // namespace

talvo::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  try {
    runtime->work_.emplace(runtime->io_.get_executor());
    runtime->blocking_.emplace(kBlockingThreads);
    for (unsigned i = 0; i < threads; ++i) runtime->workers_.emplace_back([io = &runtime->io_] { io->run(); });
  } catch (const std::exception& e) {
    runtime->shutdown();
    return talvo::unexpected(std::string(e.what()));
  }
  return runtime;
}

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
    blocking_.reset();
  }
}

}  // namespace talvo::clientd
