/*
 * Writes the state file from the running daemon. snapshot_state copies the ledger's saved totals
 * and the agents' spend into a State, and persist_state runs save_state on the blocking pool with
 * that copy. Each save job gets a sequence number, which appears in the log when a job throws.
 * state_save_task loops on a change notice, waits kStateSaveDelay, then persists, and returns once
 * the shutdown wins a wait.
 */
#include "server/state_save.h"

#include "base/async.h"
#include "base/logging.h"
#include "base/wait_steps.h"

#include <talvo/protocol/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <string>

namespace talvo::clientd {

namespace {

constexpr std::string_view kTarget = "talvo_clientd::server";

// Numbers the save jobs, so that a failed one can be told apart in the log.
std::atomic<std::uint64_t> save_jobs{0};

// Rethrows the stored exception only to inspect it: a std::exception adds its JSON-quoted what()
// text, and anything else gives only the job number.
std::string job_failure_text(std::uint64_t job, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return "task " + std::to_string(job) + " panicked with message " + nlohmann::json(std::string(e.what())).dump();
  } catch (...) {
  }
  return "task " + std::to_string(job) + " panicked";
}

}  // namespace

State snapshot_state(const AppState& app) {
  // All ledger figures come from one saved_totals call, so they agree with each other.
  const LedgerTotals totals = app.ledger->saved_totals();
  State state;
  state.deployment = app.deployment;
  state.sub_account = protocol::format_address(app.gateway->sub_account());
  state.verified = totals.verified;
  state.acknowledged = totals.acknowledged;
  state.abandoned = totals.abandoned;
  state.last_sent = totals.last_sent;
  // The spend lock only now, after the ledger lock is released.
  state.agents = snapshot_spend(*app.agents);
  return state;
}

boost::asio::awaitable<void> persist_state(std::shared_ptr<AppState> app) {
  const std::filesystem::path path = app->config->state_file;
  // The snapshot is taken and captured by value before the job is numbered, so the blocking job
  // owns its own State and path.
  auto save = [path, state = snapshot_state(*app)] { return save_state(path, state); };
  // Pre-increment, so the first job is numbered 1.
  const std::uint64_t job = ++save_jobs;
  std::exception_ptr failure;
  Result<void> saved;
  try {
    // An exception thrown by the blocking job is caught here, so it is logged and never escapes
    // this coroutine.
    saved = co_await run_blocking(*app->blocking_pool, std::move(save));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logging::log(logging::Level::warn, kTarget, "state save task failed",
                 {logging::display("error", job_failure_text(job, failure))});
    co_return;
  }
  if (!saved) {
    logging::log(logging::Level::warn, kTarget, "state not saved",
                 {logging::text("error", saved.error().chain_text())});
  }
}

boost::asio::awaitable<void> state_save_task(std::shared_ptr<AppState> app, ShutdownReceiver shutdown) {
  for (;;) {
    const StateWait woke = co_await select_shutdown_or_state_change(shutdown, app->state_changed);
    // A shutdown ends the loop without a save; the final save is left to the shutdown sequence.
    if (woke == StateWait::Shutdown) co_return;
    co_await sleep_for(kStateSaveDelay);
    co_await persist_state(app);
  }
}

}  // namespace talvo::clientd
