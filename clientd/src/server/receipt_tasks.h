// The two places where the daemon hands the gateway a receipt of its own accord: the idle-receipt
// background task, and the final receipt of the shutdown.
//
// The receipt exchange itself comes with the chat road; until then the idle task only waits for
// the shutdown and the final receipt sends nothing.
#pragma once

#include "base/signals.h"
#include "server/app_state.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace talvo::clientd {

// Runs until the shutdown watch changes.
boost::asio::awaitable<void> idle_receipt_task(std::shared_ptr<AppState> app, ShutdownReceiver shutdown);

// The shutdown's receipt step, after the background tasks have ended and before the final save.
// Logs its own warnings and never fails.
boost::asio::awaitable<void> send_final_receipt(std::shared_ptr<AppState> app);

}  // namespace talvo::clientd
