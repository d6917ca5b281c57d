#include "gateway/signed_request.h"

#include <talvo/protocol/signing.h>

#include <boost/asio/post.hpp>

#include <span>
#include <string>
#include <utility>

namespace talvo::clientd {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

SignedGatewayRequest build_signed_request(const Gateway& gateway, std::string_view path, http::RequestBody body,
                                          protocol::Wei receipt, bool event_stream,
                                          std::optional<protocol::MicroUsd> usd_per_eth_micros,
                                          std::chrono::system_clock::time_point now) {
  const protocol::SignedRequest signed_request = gateway.signer.sign({
      .method = "POST",
      .path = std::string(path),
      .body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
      .receipt = receipt,
      .timestamp = unix_seconds(now),
  });
  Endpoint endpoint = current_endpoint(gateway);

  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(endpoint.url);
  request.url += path;
  request.headers.reserve(9);
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"accept", event_stream ? "text/event-stream" : "application/json"});
  request.body = std::move(body);
  for (auto& [name, value] : protocol::signed_headers(signed_request))
    request.headers.push_back({std::string(name), std::move(value)});
  if (usd_per_eth_micros) request.headers.push_back({"x-talvo-usd-per-eth-micros", usd_per_eth_micros->to_string()});
  return {.client = std::move(endpoint.client), .request = std::move(request)};
}

void sign_receipt_ahead(const std::shared_ptr<Gateway>& gateway, protocol::Wei receipt) {
  if (gateway->signer.kept_receipt() == receipt) return;
  const bool queued = gateway->receipt_ahead.update([&](std::optional<protocol::Wei>& wanted) {
    const bool was_queued = wanted.has_value();
    if (!was_queued || *wanted < receipt) wanted = receipt;
    return was_queued;
  });
  if (queued) return;
  // The job does not keep the gateway alive: one still queued when the runtime stops is dropped
  // without being the last owner of the gateway's clients.
  boost::asio::post(gateway->executor, [weak = std::weak_ptr<Gateway>(gateway)] {
    const std::shared_ptr<Gateway> alive = weak.lock();
    if (!alive) return;
    auto wanted = alive->receipt_ahead.update(
        [](std::optional<protocol::Wei>& value) { return std::exchange(value, std::nullopt); });
    if (wanted) alive->signer.keep_receipt_signature(*wanted);
  });
}

}  // namespace talvo::clientd
