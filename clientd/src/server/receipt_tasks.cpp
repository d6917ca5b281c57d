#include "server/receipt_tasks.h"

namespace talvo::clientd {

boost::asio::awaitable<void> idle_receipt_task(std::shared_ptr<AppState> app, ShutdownReceiver shutdown) {
  (void)app;
  co_await shutdown.changed();
}

boost::asio::awaitable<void> send_final_receipt(std::shared_ptr<AppState> app) {
  (void)app;
  co_return;
}

}  // namespace talvo::clientd
