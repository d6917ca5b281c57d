// The gateway's price list, kept at hand: every chat request is priced before it is forwarded,
// so the last list the gateway served is kept with the moment it was stored and handed out while
// it is younger than 600 seconds (the monotonic clock). An older or missing list is fetched again
// from GET /v1/pricing on the current endpoint, checked against the configured chain and vault,
// compared with the previous one (the change events) and stored. When that fetch fails and an
// older list exists, the older list is used, however old, with the warning "using cached prices".
#pragma once

#include "base/api_error.h"
#include "base/guarded.h"
#include "gateway/gateway.h"

#include <talvo/error.h>
#include <talvo/protocol/pricing.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace talvo::clientd {

// A price list as handed out: shared and never changed, so a holder keeps using the list it got
// even when a newer one replaces it in the cache.
using SharedPrices = std::shared_ptr<const protocol::PricingResponse>;

// How long a stored list is handed out without asking the gateway.
inline constexpr std::chrono::seconds kPriceListFreshFor{600};

// The cache's entry: the list and the monotonic instant at which it was stored.
struct PriceCache {
  std::chrono::steady_clock::time_point fetched_at;
  SharedPrices prices;
};

// Whether `entry` is younger than kPriceListFreshFor at `now` (a fetched_at later than now counts
// as age zero).
bool is_fresh(const PriceCache& entry, std::chrono::steady_clock::time_point now);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

namespace detail {
struct SharedPriceFetch;
}

// The application state's price slot: a reader-writer lock around an optional PriceCache, empty
// when created, then only ever replaced by a newer entry (a failed fetch never changes it). It
// also keeps the fetch that callers of load_prices share while it runs, and the monotonic clock
// that ages its entries (tests give their own).
class PriceCell {
 public:
  explicit PriceCell(MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
  PriceCell(const PriceCell&) = delete;
  PriceCell& operator=(const PriceCell&) = delete;
  ~PriceCell();

  // A copy of the entry (a new reference to its list), if there is one.
  std::optional<PriceCache> entry() const { return entry_.get(); }
  // Replaces the entry whatever it holds.
  void store(PriceCache entry) { entry_.set(std::move(entry)); }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // The number of fetches started so far, to be taken before reading the entry and given to
  // join_fetch.
  std::uint64_t fetches_started() const;

  // The fetch that callers of load_prices share: the one still running, or one that started
  // after `started_before` was taken (its list is no older than the entry the caller saw), or
  // else the one `start` begins.
  std::shared_ptr<detail::SharedPriceFetch> join_fetch(
      std::uint64_t started_before, const std::function<std::shared_ptr<detail::SharedPriceFetch>()>& start);

 private:
  MonotonicClock clock_;
  Guarded<std::optional<PriceCache>, std::shared_mutex> entry_;
  mutable std::mutex fetch_mutex_;  // guards the two fields below
  std::uint64_t fetches_started_ = 0;
  std::shared_ptr<detail::SharedPriceFetch> fetch_;
};

// The list to price with: the cached one while fresh (no fetch, no log line); otherwise the
// result of refresh_prices with the cached list as the previous one. Callers that find the list
// stale or missing while a fetch runs wait for that fetch instead of starting their own. When the
// fetch fails: with a cached list, the warning "using cached prices" (target
// talvo_clientd::server, field `error`) and the stale list; without one, the ApiError
// gateway_unavailable "could not load the gateway's prices: {error}". `error` is the failure with
// its causes joined by ": ". A caller whose wait is cancelled leaves the fetch running for the
// others.
boost::asio::awaitable<talvo::expected<SharedPrices, ApiError>> load_prices(std::shared_ptr<PriceCell> cell,
                                                                            std::shared_ptr<const Gateway> gateway);

// Fetches GET {endpoint}/v1/pricing on the current endpoint (its client's time-outs, no redirect
// followed), refuses a status from 400 to 599 with the client's status error, reads the body
// (at most kMaxPriceListBytes) and the list ("parsing /v1/pricing" over the client's decode
// error over the cause), requires the configured chain and vault ("the gateway serves chain {}
// vault {}, but this daemon is configured for chain {} vault {}"), logs the change events against
// `previous` when one is given, stores the list with the clock's now and returns it. Always
// fetches, even while the cached list is fresh; nothing is stored on failure.
boost::asio::awaitable<Result<SharedPrices>> refresh_prices(std::shared_ptr<PriceCell> cell,
                                                            std::shared_ptr<const Gateway> gateway,
                                                            SharedPrices previous);

}  // namespace talvo::clientd
