// The nonces of the signed requests served, remembered while their timestamps are inside the
// window: a request whose timestamp has left the window is refused as stale anyway, so its nonce
// can be forgotten. Not thread-safe: the simulator holds its lock around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

namespace talvo::gateway_sim {

enum class NonceOutcome {
  fresh,     // not seen before; now remembered
  replayed,  // seen before inside the window
  full,      // `capacity` nonces are inside the window; this one is not remembered
};

class NonceMemory {
 public:
  NonceMemory(std::size_t capacity, std::uint64_t window_seconds) : capacity_(capacity), window_(window_seconds) {}

  NonceOutcome remember(const std::string& nonce, std::uint64_t timestamp, std::uint64_t now);

 private:
  void forget_expired(std::uint64_t now);

  struct Entry {
    std::string nonce;
    std::uint64_t timestamp;
  };

  std::size_t capacity_;
  std::uint64_t window_;
  std::unordered_set<std::string> seen_;
  // In the order remembered; roughly in timestamp order, which is all forgetting needs: an entry
  // kept a little longer than its window does no harm.
  std::deque<Entry> order_;
};

}  // namespace talvo::gateway_sim
