// The two signals that cross tasks: the shutdown watch and the single-permit notification.
//
// Both are safe to use from any thread and any executor. A waiter is woken on its own executor
// (the one its coroutine runs on). Waits honour the cancellation of the awaiting coroutine, so
// they can stand in a race of base/async.h.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace talvo::clientd {

namespace detail {
struct SignalState;
}

class ShutdownReceiver;

// The sending side of the shutdown watch: one boolean, false when created, set to true once.
// Destroying the sender (without sending) also ends every receiver's wait: a receiver reacts to
// the first change of the value or to the loss of the sender.
class ShutdownSender {
 public:
  ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&&) noexcept;
  ~ShutdownSender();

  // A new receiver of this watch.
  ShutdownReceiver subscribe() const;

  // Sets the value to true and wakes every receiver, but only while at least one receiver exists;
  // returns whether it did. Setting it again changes nothing.
  bool send();

  // How many receivers exist now.
  long receiver_count() const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

// The receiving side. Copies are further receivers of the same watch.
class ShutdownReceiver {
 public:
  ShutdownReceiver(const ShutdownReceiver& other);
  ShutdownReceiver(ShutdownReceiver&& other) noexcept;
  ShutdownReceiver& operator=(const ShutdownReceiver& other);
  ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept;
  ~ShutdownReceiver();

  // Completes once the value is true or the sender is gone: at once when that has happened
  // already. Never fails; a cancelled wait completes early.
  boost::asio::awaitable<void> changed() const;

  // Whether the value is true or the sender is gone.
  bool is_shutting_down() const;

 private:
  friend class ShutdownSender;
  explicit ShutdownReceiver(std::shared_ptr<detail::SignalState> state);
  std::shared_ptr<detail::SignalState> state_;
};

// A notification with single-permit semantics: notify() wakes one waiter; given while nobody
// waits, it is stored as one permit that the next wait consumes at once, and further notices
// before that add nothing.
class Notify {
 public:
  Notify();

  void notify();

  // Completes at the next notice, or at once by consuming a stored permit. A wait cancelled
  // after a notice had chosen it gives the permit back, so no notice is lost to a race.
  boost::asio::awaitable<void> notified();

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace talvo::clientd
