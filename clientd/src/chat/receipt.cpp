/*
 * Delivers the ledger's acknowledged total to the gateway as a signed receipt, from a task that
 * wakes on every tick and once more at shutdown. send_receipt reads the acknowledged amount again
 * on every attempt, so when the ledger accepts a 402 claim, the raised total goes out in the next
 * attempt. The idle task consults idle_receipt_due, which reads the last activity and the ledger;
 * start_pricing_round sets that last activity. send_final_receipt sends only when last_sent lags
 * acknowledged, and bounds the exchange with a timeout.
 */
#include "chat/receipt.h"

#include "base/async.h"
#include "base/logging.h"
#include "base/wait_steps.h"
#include "chat/log_target.h"
#include "chat/header_amount.h"
#include "gateway/signed_request.h"

#include <talvo/http/client_error.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace talvo::clientd {

namespace {

constexpr std::string_view kReceiptPath = "/v1/receipts";
constexpr int kMaxReceiptSends = 3;

std::string status_text(int status) {
  const auto reason = http::reason_phrase(status);
  // The status is padded to three digits, and an empty reason phrase is replaced, so status 7
  // reads "007 <unknown status code>".
  return fmt::format("{:03} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace

boost::asio::awaitable<Result<void>> send_receipt(const ChatContext& context) {
  for (int send = 1; send <= kMaxReceiptSends; ++send) {
    const protocol::Wei receipt = context.ledger->acknowledged();
    auto signed_request = build_signed_request(*context.gateway, kReceiptPath, "{}", receipt, false, std::nullopt);
    auto sent = co_await signed_request.client.send(std::move(signed_request.request));
    // A transport error ends the exchange at once; it is not retried.
    if (!sent) co_return talvo::unexpected(sent.error().error());
    const int status = sent->status;
    if (status >= 200 && status <= 299) {
      // Records the amount that was sent, not a fresh read, because acknowledged may have risen
      // during the await.
      context.ledger->record_sent(receipt);
      Notify(context.state_changed).notify();
      co_return Result<void>{};
    }
    // Only a 402 carries a claim; any other status that is not 2xx, and a 402 whose header is
    // missing or unreadable, ends the exchange.
    const auto claim = status == 402 ? header_u128(sent->headers, kCumulativeHeader) : std::nullopt;
    if (!claim) co_return fail(fmt::format("the gateway refused the receipt: {}", status_text(status)));
    // Accepting raises acknowledged, and the next pass of the loop sends the new total.
    auto accepted = context.ledger->accept_claim(*claim, std::nullopt);
    if (!accepted) co_return fail(accepted.error().display());
  }
  co_return fail("the gateway kept asking for a newer receipt");
}

std::chrono::nanoseconds idle_receipt_tick(Seconds idle) {
  const std::uint64_t seconds = idle.count();
  auto tick = std::chrono::nanoseconds(0);
  // Whole seconds / 4, with each second left over worth 250 ms.
  tick += std::chrono::seconds(seconds / 4);
  // For idle = 10 s: 10 / 4 = 2 s plus 2 × 250 ms = 2.5 s. For idle = 2 s: 0 s plus 500 ms, which
  // the floor below raises to 1 s.
  tick += std::chrono::milliseconds(250) * static_cast<std::int64_t>(seconds % 4);
  return std::max<std::chrono::nanoseconds>(tick, std::chrono::seconds(1));
}

bool idle_receipt_due(const ChatContext& context, Seconds idle, std::chrono::steady_clock::time_point now) {
  const auto last = context.last_activity->get();
  const auto elapsed = last > now ? std::chrono::steady_clock::duration::zero() : now - last;
  // Seconds is converted to the clock's own unit before it is compared.
  if (elapsed < std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle)) return false;
  // Both conditions are read under one lock, so they reflect the same ledger state.
  return context.ledger->with_lock(
      [](const Ledger& ledger) { return ledger.last_sent < ledger.acknowledged && ledger.pending.empty(); });
}

boost::asio::awaitable<void> idle_receipt_task(ChatContext context, Seconds idle, ShutdownReceiver shutdown) {
  const auto tick = idle_receipt_tick(idle);
  while (true) {
    // Shutdown is noticed only during the sleep, never in the middle of a send.
    if (co_await select_shutdown_or_sleep(shutdown, tick) == SleepWait::Shutdown) co_return;
    if (!idle_receipt_due(context, idle, std::chrono::steady_clock::now())) continue;
    auto sent = co_await send_receipt(context);
    if (!sent)
      logging::log(logging::Level::warn, kLogTarget, "idle receipt not sent",
                   {logging::text("error", sent.error().chain_text())});
  }
}

boost::asio::awaitable<void> send_final_receipt(ChatContext context, std::chrono::steady_clock::duration limit) {
  const bool behind =
      context.ledger->with_lock([](const Ledger& ledger) { return ledger.last_sent < ledger.acknowledged; });
  if (!behind) co_return;
  // An empty result means the limit passed first; otherwise it holds send_receipt's own result.
  auto sent = co_await with_timeout(send_receipt(context), limit);
  if (!sent) {
    logging::log(logging::Level::warn, kLogTarget, "final receipt timed out");
    co_return;
  }
  if (!*sent)
    logging::log(logging::Level::warn, kLogTarget, "final receipt not sent",
                 {logging::text("error", sent->error().chain_text())});
}

}  // namespace talvo::clientd
