#include "gateway/gateway.h"

#include <utility>

namespace talvo::clientd {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout = 15s;
// Longest wait for the next piece of a gateway answer: a model may think a long time between
// two pieces of a streamed answer.
constexpr std::chrono::milliseconds kGatewayReadTimeout = 600s;
constexpr std::chrono::milliseconds kCollateralTotalTimeout = 60s;
constexpr unsigned kCollateralMaxRedirects = 10;

}  // namespace

http::ClientOptions plain_client_options(const std::optional<std::string>& proxy) {
  return {.connect_timeout = kConnectTimeout,
          .read_timeout = kGatewayReadTimeout,
          .max_redirects = 0,
          .proxy = proxy,
          .trust = http::SystemTrust{}};
}

http::ClientOptions collateral_client_options(const std::optional<std::string>& proxy) {
  return {.connect_timeout = kConnectTimeout,
          .total_timeout = kCollateralTotalTimeout,
          .max_redirects = kCollateralMaxRedirects,
          .proxy = proxy,
          .trust = http::SystemTrust{}};
}

http::ClientOptions pinned_client_options(const protocol::Hash32& pin, const std::optional<std::string>& proxy) {
  http::ClientOptions options = plain_client_options(proxy);
  options.trust = http::PinnedServerKey{pin};
  return options;
}

Result<PccsClient> build_pccs_client(boost::asio::any_io_executor executor, const Config& config) {
  http::Client client = TALVO_TRY(http::Client::build(std::move(executor), collateral_client_options(config.proxy)));
  return PccsClient{.url = config.tee_pccs_url, .client = std::move(client), .cache = {}};
}

Result<std::shared_ptr<Gateway>> build_gateway(boost::asio::any_io_executor executor, const Config& config,
                                               protocol::SessionKey session_key, const protocol::Address& sub_account) {
  http::Client plain = TALVO_TRY(http::Client::build(executor, plain_client_options(config.proxy)));
  PccsClient pccs = TALVO_TRY(build_pccs_client(executor, config));
  return std::shared_ptr<Gateway>(new Gateway{
      .executor = executor,
      .pccs = std::move(pccs),
      .gateway_url = config.gateway_url,
      .proxy = config.proxy,
      .plain_client = plain,
      .endpoint = Endpoint{.url = config.gateway_url, .client = plain},
      .signer = protocol::RequestSigner(std::move(session_key), config.deployment, sub_account),
  });
}

Result<http::Client> build_pinned_client(boost::asio::any_io_executor executor, const protocol::Hash32& pin,
                                         const std::optional<std::string>& proxy) {
  return http::Client::build(std::move(executor), pinned_client_options(pin, proxy));
}

Endpoint current_endpoint(const Gateway& gateway) { return gateway.endpoint.get(); }

void set_endpoint(Gateway& gateway, Endpoint endpoint) { gateway.endpoint.set(std::move(endpoint)); }

}  // namespace talvo::clientd
