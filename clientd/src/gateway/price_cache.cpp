#include "gateway/price_cache.h"

#include "base/logging.h"
#include "base/task.h"

#include <fmt/format.h>

#include <utility>

namespace talvo::clientd {

namespace detail {

// One fetch of the price list that any number of load_prices callers wait for. `outcome` is
// written before the task ends and read only after it has.
struct SharedPriceFetch {
  std::uint64_t number = 0;  // 1 for the cell's first fetch, and so on
  Result<SharedPrices> outcome = fail("the price list fetch stopped before it ended");
  std::optional<Task> task;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using detail::SharedPriceFetch;

constexpr std::string_view kServerTarget = "talvo_clientd::server";

asio::awaitable<void> run_shared_fetch(std::shared_ptr<SharedPriceFetch> fetch, std::shared_ptr<PriceCell> cell,
                                       std::shared_ptr<const Gateway> gateway, SharedPrices previous) {
  fetch->outcome = co_await refresh_prices(std::move(cell), std::move(gateway), std::move(previous));
}

}  // namespace

bool is_fresh(const PriceCache& entry, std::chrono::steady_clock::time_point now) {
  if (entry.fetched_at >= now) return true;
  return now - entry.fetched_at < kPriceListFreshFor;
}

PriceCell::PriceCell(MonotonicClock clock) : clock_(std::move(clock)) {}

PriceCell::~PriceCell() = default;

std::uint64_t PriceCell::fetches_started() const {
  std::lock_guard lock(fetch_mutex_);
  return fetches_started_;
}

std::shared_ptr<SharedPriceFetch> PriceCell::join_fetch(
    std::uint64_t started_before, const std::function<std::shared_ptr<SharedPriceFetch>()>& start) {
  std::lock_guard lock(fetch_mutex_);
  if (fetch_ && (!fetch_->task->finished() || fetch_->number > started_before)) return fetch_;
  fetch_ = start();
  fetch_->number = ++fetches_started_;
  return fetch_;
}

asio::awaitable<talvo::expected<SharedPrices, ApiError>> load_prices(std::shared_ptr<PriceCell> cell,
                                                                     std::shared_ptr<const Gateway> gateway) {
  const std::uint64_t started_before = cell->fetches_started();
  std::optional<PriceCache> entry = cell->entry();
  if (entry && is_fresh(*entry, cell->now())) co_return entry->prices;

  SharedPrices previous = entry ? entry->prices : nullptr;
  auto fetch = cell->join_fetch(started_before, [&] {
    auto started = std::make_shared<SharedPriceFetch>();
    started->task = Task::spawn(gateway->executor, run_shared_fetch(started, cell, gateway, previous), "price fetch");
    return started;
  });
  co_await fetch->task->join();
  // A cancelled wait ends before the fetch does, whose outcome is then not to be read.
  if (!fetch->task->finished()) {
    co_return talvo::unexpected(
        api_error(ErrorCode::GatewayUnavailable, "could not load the gateway's prices: the wait was cancelled"));
  }

  const Result<SharedPrices>& outcome = fetch->outcome;
  if (outcome) co_return *outcome;
  const std::string error = outcome.error().chain_text();
  if (entry) {
    logging::log(logging::Level::warn, kServerTarget, "using cached prices", {logging::text("error", error)});
    co_return entry->prices;
  }
  co_return talvo::unexpected(
      api_error(ErrorCode::GatewayUnavailable, fmt::format("could not load the gateway's prices: {}", error)));
}

}  // namespace talvo::clientd
