#include "gateway/price_cache.h"
#include "gateway/price_events.h"

#include <talvo/http/client_error.h>
#include <talvo/protocol/types.h>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace talvo::clientd {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kPricingPath = "/v1/pricing";
constexpr std::string_view kParsingContext = "parsing /v1/pricing";

Error decode_error(const std::string& url, Error cause) {
  return cause.context(fmt::format("error decoding response body for url ({})", http::url_for_display(url)));
}

Result<void> check_deployment(const protocol::PricingResponse& prices, const protocol::Deployment& configured) {
  std::string vault = protocol::format_address(configured.vault);
  if (prices.chain_id == configured.chain_id && prices.vault == vault) return {};
  return fail(fmt::format("the gateway serves chain {} vault {}, but this daemon is configured for chain {} vault {}",
                          prices.chain_id, prices.vault, configured.chain_id, vault));
}

void log_changes(const protocol::PricingResponse& previous, const protocol::PricingResponse& current) {
  if (previous.models != current.models) log_prices_changed();
  if (previous.usd_per_eth_micros != current.usd_per_eth_micros) log_eth_rate_changed(current.usd_per_eth_micros);
}

// The list in `body`, or the decode error that `url` answered with.
Result<protocol::PricingResponse> read_price_list(const std::string& url, std::string_view body) {
  auto prices = protocol::deserialize_pricing_response(body);
  if (!prices)
    return talvo::unexpected(decode_error(url, Error(prices.error().display())).context(std::string(kParsingContext)));
  return std::move(*prices);
}

}  // namespace

asio::awaitable<Result<SharedPrices>> refresh_prices(std::shared_ptr<PriceCell> cell,
                                                     std::shared_ptr<const Gateway> gateway, SharedPrices previous) {
  Endpoint endpoint = current_endpoint(*gateway);
  http::ClientRequest request;
  request.url = std::move(endpoint.url);
  request.url += kPricingPath;
  const std::string url = request.url;

  auto sent = co_await endpoint.client.send(std::move(request));
  if (!sent) co_return talvo::unexpected(sent.error().error());
  auto answer = http::error_for_status(std::move(*sent));
  if (!answer) co_return talvo::unexpected(answer.error().error());
  auto body = co_await answer->body.read_all(protocol::kMaxPriceListBytes);
  if (!body) co_return talvo::unexpected(body.error().context(std::string(kParsingContext)));
  auto prices = read_price_list(url, *body);
  if (!prices) co_return talvo::unexpected(std::move(prices).error());
  auto deployment = check_deployment(*prices, gateway->deployment());
  if (!deployment) co_return talvo::unexpected(std::move(deployment).error());

  SharedPrices shared = std::make_shared<const protocol::PricingResponse>(std::move(*prices));
  if (previous) log_changes(*previous, *shared);
  cell->store({.fetched_at = cell->now(), .prices = shared});
  co_return shared;
}

}  // namespace talvo::clientd
