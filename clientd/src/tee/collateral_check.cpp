// The collateral steps of a TDX check: the cached collateral first, while it is young enough and
// still verifies, then a fresh retrieval through the collateral client.
#include "tee/anchored.h"
#include "tee/attestation_check.h"
#include "tee/collateral_fetcher.h"

#include "gateway/gateway.h"

#include <talvo/dcap/quote.h>

#include <optional>

namespace talvo::clientd {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

talvo::unexpected<AttestationError> invalid_evidence(Error cause) {
  return talvo::unexpected(AttestationError::invalid(std::move(cause)));
}

Result<std::uint64_t> unix_seconds(system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (now < system_clock::time_point{}) return fail("the system clock is set before 1970-01-01 00:00:00 UTC");
  return static_cast<std::uint64_t>(seconds);
}

// A copy of the cached collateral unless it is kCollateralMaxAge old or older. An entry stamped
// later than `now` (a clock that cannot have gone back) counts as fresh.
std::optional<dcap::Collateral> fresh_cached_copy(const PccsClient& pccs, steady_clock::time_point now) {
  return pccs.cache.read([now](const std::optional<CachedCollateral>& cached) -> std::optional<dcap::Collateral> {
    if (!cached) return std::nullopt;
    if (cached->fetched_at <= now && now - cached->fetched_at >= kCollateralMaxAge) return std::nullopt;
    return cached->collateral;
  });
}

}  // namespace

boost::asio::awaitable<talvo::expected<VerifiedTdQuote, AttestationError>> anchored::verify_quote_with_collateral(
    PccsClient& pccs, std::vector<std::uint8_t> quote, system_clock::time_point now, const CheckSeams& seams) {
  // Proves the quote well formed (and within its size limits) before anything is fetched.
  if (auto decoded = dcap::decode_quote(quote); !decoded)
    co_return invalid_evidence(decoded.error().context("the quote is malformed"));
  auto seconds = unix_seconds(now);
  if (!seconds) co_return invalid_evidence(seconds.error());

  if (auto cached = fresh_cached_copy(pccs, seams.monotonic_clock())) {
    auto verified = verify_tdx_quote(quote, *cached, seams.intel_root, *seconds);
    if (verified) co_return std::move(*verified);
    // Stale or revoked collateral is not the gateway's fault: fetch it anew.
  }

  auto fresh = co_await fetch_collateral(pccs.client, pccs.url, quote, seams.intel_root);
  if (!fresh) {
    co_return talvo::unexpected(
        AttestationError::fetch(fresh.error().context("fetching Intel's collateral from " + pccs.url)));
  }
  auto verified = verify_tdx_quote(quote, *fresh, seams.intel_root, *seconds);
  if (!verified) co_return invalid_evidence(verified.error());
  pccs.cache.set(CachedCollateral{std::move(*fresh), seams.monotonic_clock()});
  co_return std::move(*verified);
}

}  // namespace talvo::clientd
