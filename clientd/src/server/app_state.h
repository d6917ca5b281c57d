// The application state: the one record that everything serving agents or working in the
// background shares, and what the set-up hands to the run path.
//
// What never changes after start-up (the configuration, the deployment text, the redactor) sits
// beside the daemon's few mutable values, each behind its own lock: the wei ledger, the price
// cache, the attestation summary and the time of the last admitted chat request. Every member is
// reachable on its own through a shared_ptr, so that a module below `server` (the chat road, an
// in-flight record) takes only the pieces it needs and keeps them alive without knowing AppState.
#pragma once

#include "agents/agents.h"
#include "base/guarded.h"
#include "base/signals.h"
#include "base/task.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "gateway/price_cache.h"
#include "ledger/ledger.h"
#include "redact/redact.h"
#include "tee/summary_cell.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace talvo::clientd {

// When the last chat request was admitted (the monotonic clock): chat intake moves it forward,
// the idle-receipt task reads it.
using LastActivity = Guarded<std::chrono::steady_clock::time_point>;

struct AppState {
  std::shared_ptr<const Config> config;
  // The endpoint behind its reader-writer lock, tee_seen atomic; the rest never changes.
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<const Redactor> redactor;
  // Settings and policies read-only; today's spend behind the table's own lock.
  std::shared_ptr<Agents> agents;
  std::shared_ptr<SharedLedger> ledger;
  // Given after every change of the ledger or the spend that must reach the state file; only the
  // state-save task waits on it. Copies share the one notification.
  Notify state_changed;
  // Empty at start; filled and replaced by load_prices and refresh_prices only.
  std::shared_ptr<PriceCell> prices;
  // The start-up attestation's summary, replaced by each successful re-attestation.
  std::shared_ptr<AttestationSummaryCell> attestation;
  std::shared_ptr<LastActivity> last_activity;
  std::string deployment;  // "{chain id}:0x{vault}"
  // The runtime's executor (every task and connection runs on its threads) and the blocking pool
  // (policy runs and file writes). Both outlive every holder of the state.
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// What the set-up hands to the run path, which owns it from then on.
struct RunningServer {
  // The address the listener is bound to, read back from it (a configured port 0 shows the port
  // the system chose).
  boost::asio::ip::tcp::endpoint local_addr;
  std::shared_ptr<AppState> state;
  // Sent once by the run path to start the shutdown.
  ShutdownSender shutdown;
  // The state-save, idle-receipt and re-attestation tasks, in that order.
  std::vector<Task> tasks;
  Task serve;
};

// An address as agents are told to use it: "a.b.c.d:port", or "[v6]:port".
std::string display_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace talvo::clientd
