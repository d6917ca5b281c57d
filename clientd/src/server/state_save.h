// Writing the state file from the running daemon: the snapshot of the ledger and the spend, one
// save on the blocking pool, and the background task that saves shortly after every change.
#pragma once

#include "server/app_state.h"
#include "state/state_file.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace talvo::clientd {

// The pause after a change notice before the save: changes that come close together share one
// save.
inline constexpr std::chrono::milliseconds kStateSaveDelay{100};

// The state to save: the ledger's totals with every pending worst case added to `abandoned`
// (saturating), so that requests in flight now count as abandoned after a restart; the
// deployment; the sub-account; the agents' spend. The ledger lock and the spend lock are taken
// one after the other, never together. Changes nothing.
State snapshot_state(const AppState& app);

// Saves a fresh snapshot to the configured state file on the blocking pool and waits for it. A
// failed save logs the warning "state not saved" (field `error`, the error and its causes), a
// save job that ended abnormally "state save task failed" (field `error`: "task {n} panicked
// with message {quoted}" or "task {n} panicked"), both with target talvo_clientd::server.
// Nothing is retried; never fails.
boost::asio::awaitable<void> persist_state(std::shared_ptr<AppState> app);

// Until the shutdown: waits for a change notice (or the shutdown, at random when both are
// ready), then sleeps kStateSaveDelay and persists the state. Notices that come during the sleep
// or the save are held as the notification's one permit and cause exactly one further save. A
// shutdown that comes during the sleep or a save is seen at the next wait.
boost::asio::awaitable<void> state_save_task(std::shared_ptr<AppState> app, ShutdownReceiver shutdown);

}  // namespace talvo::clientd
