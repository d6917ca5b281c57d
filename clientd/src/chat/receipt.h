// The receipt exchange: the acknowledged total delivered to the gateway on its own (a signed POST
// /v1/receipts with the body "{}"), when the daemon has gone quiet and at shutdown.
#pragma once

#include "base/signals.h"
#include "chat/chat_context.h"
#include "config/config.h"

#include <talvo/error.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace talvo::clientd {

// Sends the acknowledged amount, at most three times: a 2xx answer raises last_sent to the amount
// it accepted (and gives the state-change notice); a 402 claim that the ledger accounts for
// (verified + abandoned + every pending worst case) raises acknowledged and sends again at once.
// Fails with the HTTPS client's error, the Overcharge text of a claim above that total, "the
// gateway refused the receipt: {status} {reason}" for any other answer (and a 402 without a
// readable claim), or "the gateway kept asking for a newer receipt" after three accepted 402s.
boost::asio::awaitable<Result<void>> send_receipt(const ChatContext& context);

// How often the idle-receipt task looks: a quarter of `idle`, at least one second.
std::chrono::nanoseconds idle_receipt_tick(Seconds idle);

// Whether the idle-receipt task sends now: no chat request admitted for at least `idle` (a last
// activity after `now` counts as not idle), nothing pending, and last_sent below acknowledged.
bool idle_receipt_due(const ChatContext& context, Seconds idle, std::chrono::steady_clock::time_point now);

// Every tick until shutdown: sends a receipt when one is due; a failure is the warning "idle
// receipt not sent" with the field `error`. An exchange under way runs to its end before the task
// sees the shutdown.
boost::asio::awaitable<void> idle_receipt_task(ChatContext context, Seconds idle, ShutdownReceiver shutdown);

// The shutdown's last word to the gateway: when last_sent is below acknowledged, send_receipt
// within `limit` (5 s); "final receipt timed out" or "final receipt not sent" (field `error`) as
// warnings. Never fails.
inline constexpr std::chrono::seconds kFinalReceiptLimit{5};
boost::asio::awaitable<void> send_final_receipt(ChatContext context,
                                                std::chrono::steady_clock::duration limit = kFinalReceiptLimit);

}  // namespace talvo::clientd
