#include "base/signals.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <mutex>

namespace talvo::clientd {

namespace asio = boost::asio;

namespace detail {

// One suspended wait. Its channel holds at most one wake-up, so a wake-up given before the waiter
// reached its receive is not lost.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  bool woken = false;  // under SignalState::mutex
};

struct SignalState {
  std::mutex mutex;
  bool done = false;    // the watch: its value is true or its sender is gone
  bool permit = false;  // the notification's stored permit
  std::list<std::shared_ptr<Waiter>> waiters;
  std::atomic<long> receivers{0};

  // Under `mutex`.
  static void wake(Waiter& waiter) {
    waiter.woken = true;
    waiter.channel.try_send(boost::system::error_code{});
  }
  void wake_all() {
    for (auto& waiter : waiters) wake(*waiter);
    waiters.clear();
  }
  // Wakes the longest waiting waiter, or stores the permit when none waits.
  void notify_one() {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      permit = true;
      return;
    }
    wake(*waiters.front());
    waiters.pop_front();
  }

  // Suspends until `waiter` is woken or the awaiting coroutine is cancelled; returns whether it
  // was woken. The waiter is registered already.
  asio::awaitable<bool> suspend(std::shared_ptr<Waiter> waiter) {
    co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex);
    if (!waiter->woken) waiters.remove(waiter);
    co_return waiter->woken;
  }
};

}  // namespace detail

namespace {

asio::awaitable<std::shared_ptr<detail::Waiter>> new_waiter() {
  co_return std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
}

}  // namespace

// ---- ShutdownSender

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::SignalState>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    this->~ShutdownSender();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->done = true;
  state_->wake_all();
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(state_); }

bool ShutdownSender::send() {
  std::lock_guard lock(state_->mutex);
  if (state_->receivers.load() == 0) return false;
  state_->done = true;
  state_->wake_all();
  return true;
}

long ShutdownSender::receiver_count() const { return state_->receivers.load(); }

// ---- ShutdownReceiver

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {
  ++state_->receivers;
}

ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& other) : ShutdownReceiver(other.state_) {}

ShutdownReceiver::ShutdownReceiver(ShutdownReceiver&& other) noexcept : ShutdownReceiver(other.state_) {}

ShutdownReceiver& ShutdownReceiver::operator=(const ShutdownReceiver& other) {
  if (state_ != other.state_) {
    --state_->receivers;
    state_ = other.state_;
    ++state_->receivers;
  }
  return *this;
}

ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept { return *this = other; }

ShutdownReceiver::~ShutdownReceiver() { --state_->receivers; }

bool ShutdownReceiver::is_shutting_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

asio::awaitable<void> ShutdownReceiver::changed() const {
  auto state = state_;
  auto waiter = co_await new_waiter();
  {
    std::lock_guard lock(state->mutex);
    if (state->done) co_return;
    state->waiters.push_back(waiter);
  }
  co_await state->suspend(waiter);
}

// ---- Notify

Notify::Notify() : state_(std::make_shared<detail::SignalState>()) {}

void Notify::notify() { state_->notify_one(); }

asio::awaitable<void> Notify::notified() {
  auto state = state_;
  auto waiter = co_await new_waiter();
  {
    std::lock_guard lock(state->mutex);
    if (state->permit) {
      state->permit = false;
      co_return;
    }
    state->waiters.push_back(waiter);
  }
  bool woken = co_await state->suspend(waiter);
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (woken && cancelled != asio::cancellation_type::none) {
    // Chosen by a notice, but the caller has gone on to something else: pass the notice on.
    state->notify_one();
  }
}

}  // namespace talvo::clientd
