/*
 * Adapts the chat road's receipt routines to the application state: each builds a ChatContext from
 * the state, and the idle task also passes the configured idle_receipt interval and the shutdown
 * receiver.
 */
#include "server/receipt_tasks.h"

#include "chat/receipt.h"
#include "server/chat_context_of.h"

namespace talvo::clientd {

boost::asio::awaitable<void> idle_receipt_task(std::shared_ptr<AppState> app, ShutdownReceiver shutdown) {
  ChatContext context = chat_context_of(*app);
  co_await idle_receipt_task(std::move(context), app->config->idle_receipt, std::move(shutdown));
}

boost::asio::awaitable<void> send_final_receipt(std::shared_ptr<AppState> app) {
  ChatContext context = chat_context_of(*app);
  co_await send_final_receipt(std::move(context));
}

}  // namespace talvo::clientd
