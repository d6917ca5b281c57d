/*
 * Each remember() call first drops expired nonces from the front of the queue, then checks the set
 * for a repeat and the capacity.
 */
#include "nonce_memory.h"

namespace talvo::gateway_sim {

void NonceMemory::forget_expired(std::uint64_t now) {
  // An entry expires only when timestamp + window is below now; when the two are exactly equal, it
  // is kept.
  while (!order_.empty() && order_.front().timestamp + window_ < now) {
    seen_.erase(order_.front().nonce);
    order_.pop_front();
  }
}

NonceOutcome NonceMemory::remember(const std::string& nonce, std::uint64_t timestamp, std::uint64_t now) {
  forget_expired(now);
  if (seen_.contains(nonce)) return NonceOutcome::replayed;
  if (seen_.size() >= capacity_) return NonceOutcome::full;
  seen_.insert(nonce);
  order_.push_back({nonce, timestamp});
  return NonceOutcome::fresh;
}

}  // namespace talvo::gateway_sim
