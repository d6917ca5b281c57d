// A value behind its own lock, for the few mutable values that tasks share: the gateway's
// endpoint, the collateral cache, the price cache, the attestation summary.
//
// Every access holds the lock only for a copy, a replacement or a short function given here; the
// function must not wait on anything (no co_await, no input or output, no other lock). There is no
// poisoning: a holder that threw leaves the value as it was and the next holder goes on.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace talvo::clientd {

// `Mutex` is std::mutex (one holder at a time) or std::shared_mutex (readers share the lock).
template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded() : value_() {}
  Guarded(T value) : value_(std::move(value)) {}  // NOLINT: implicit, so that fields can be built in place

  // Moves the value into a new lock. Only while nothing else can reach `other` (while building).
  Guarded(Guarded&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(other.value_)) {}
  Guarded& operator=(Guarded&&) = delete;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  T get() const {
    ReadLock lock(mutex_);
    return value_;
  }

  // Replaces the value. The old value is destroyed after the lock is released, so releasing what
  // it held (a client's last handle, a large list) never holds up other holders.
  void set(T value) {
    {
      std::unique_lock lock(mutex_);
      std::swap(value_, value);
    }
  }

  // `read(const T&)` under the lock (shared for a reader-writer lock); gives what it gives.
  template <class Read>
  auto read(Read&& read) const {
    ReadLock lock(mutex_);
    return std::forward<Read>(read)(std::as_const(value_));
  }

  // `update(T&)` under the exclusive lock; gives what it gives.
  template <class Update>
  auto update(Update&& update) {
    std::unique_lock lock(mutex_);
    return std::forward<Update>(update)(value_);
  }

 private:
  using ReadLock =
      std::conditional_t<std::is_same_v<Mutex, std::shared_mutex>, std::shared_lock<Mutex>, std::unique_lock<Mutex>>;

  mutable Mutex mutex_;
  T value_;
};

}  // namespace talvo::clientd
