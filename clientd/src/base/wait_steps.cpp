#include "base/wait_steps.h"

#include "base/async.h"

namespace talvo::clientd {

namespace {

// The shutdown side of a race: a coroutine of its own that holds its receiver to the end.
boost::asio::awaitable<void> shutdown_changed(ShutdownReceiver shutdown) { co_await shutdown.changed(); }

boost::asio::awaitable<void> notice(Notify state_changed) { co_await state_changed.notified(); }

}  // namespace

boost::asio::awaitable<StateWait> select_shutdown_or_state_change(ShutdownReceiver shutdown, Notify state_changed) {
  auto won = co_await first_of(shutdown_changed(std::move(shutdown)), notice(std::move(state_changed)));
  co_return won.first == Winner::First ? StateWait::Shutdown : StateWait::StateChanged;
}

boost::asio::awaitable<SleepWait> select_shutdown_or_sleep(ShutdownReceiver shutdown,
                                                           std::chrono::steady_clock::duration sleep) {
  // A shutdown that came while the loop was at work ends it here: in the race a short sleep that
  // is ready as well could win against it.
  if (shutdown.is_shutting_down()) co_return SleepWait::Shutdown;
  auto won = co_await first_of(shutdown_changed(std::move(shutdown)), sleep_for(sleep));
  co_return won.first == Winner::First ? SleepWait::Shutdown : SleepWait::Slept;
}

}  // namespace talvo::clientd
