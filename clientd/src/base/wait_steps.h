// The wait steps of the background loops: the shutdown watch raced against the loop's own reason
// to wake. When both are ready at once the side is chosen at random; the loser is not lost (an
// unseen shutdown is reported again at the next wait, a notice stays stored as its permit).
#pragma once

#include "base/signals.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace talvo::clientd {

enum class StateWait { Shutdown, StateChanged };
enum class SleepWait { Shutdown, Slept };

// Waits for a change of the shutdown watch (or the loss of its sender) or a state-change notice.
boost::asio::awaitable<StateWait> select_shutdown_or_state_change(ShutdownReceiver shutdown, Notify state_changed);

// Waits for a change of the shutdown watch (or the loss of its sender) or the end of `sleep`; a
// shutdown that has happened already ends it at once, without a race.
boost::asio::awaitable<SleepWait> select_shutdown_or_sleep(ShutdownReceiver shutdown,
                                                           std::chrono::steady_clock::duration sleep);

}  // namespace talvo::clientd
