// What the chat road needs of the daemon's shared state, each piece by its own shared handle, so
// that the road never sees the application state as a whole.
#pragma once

#include "agents/agents.h"
#include "base/guarded.h"
#include "base/signals.h"
#include "gateway/gateway.h"
#include "gateway/price_cache.h"
#include "ledger/ledger.h"
#include "redact/redact.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>

namespace talvo::clientd {

// When the last chat request was admitted (the monotonic clock), behind its own lock.
using LastActivity = Guarded<std::chrono::steady_clock::time_point>;

struct ChatContext {
  std::shared_ptr<Agents> agents;
  // May alias the application state (std::shared_ptr's aliasing constructor): every open request
  // then keeps that state alive.
  std::shared_ptr<SharedLedger> ledger;
  // Wakes the state-save task after the ledger or the spend changed.
  Notify state_changed;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<PriceCell> prices;
  std::shared_ptr<const Redactor> redactor;
  std::shared_ptr<LastActivity> last_activity;
  // Where policies run; it outlives every request (the runtime's blocking pool).
  boost::asio::thread_pool* blocking_pool = nullptr;
};

}  // namespace talvo::clientd
