// The two places where the daemon hands the gateway a receipt of its own accord: the idle-receipt
// background task, and the final receipt of the shutdown.
//
// Both run the receipt exchange of the chat road (chat/receipt.h) on the pieces of the state.
#pragma once

#include "base/signals.h"
#include "server/app_state.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace talvo::clientd {

// Every quarter of idle_receipt (at least a second) until the shutdown watch changes: a receipt
// when the daemon has been idle that long, nothing is pending and acknowledged was not sent yet.
boost::asio::awaitable<void> idle_receipt_task(std::shared_ptr<AppState> app, ShutdownReceiver shutdown);

// The shutdown's receipt step, after the background tasks have ended and before the final save:
// a receipt within 5 s when last_sent is below acknowledged. Logs its own warnings, never fails.
boost::asio::awaitable<void> send_final_receipt(std::shared_ptr<AppState> app);

}  // namespace talvo::clientd
