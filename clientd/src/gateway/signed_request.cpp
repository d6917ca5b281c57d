#include "gateway/signed_request.h"

#include <talvo/protocol/signing.h>

#include <span>
#include <string>
#include <utility>

namespace talvo::clientd {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

SignedGatewayRequest build_signed_request(const Gateway& gateway, std::string_view path, std::string_view body,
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
  request.body = std::string(body);
  for (auto& [name, value] : protocol::signed_headers(signed_request))
    request.headers.push_back({std::string(name), std::move(value)});
  if (usd_per_eth_micros) request.headers.push_back({"x-talvo-usd-per-eth-micros", usd_per_eth_micros->to_string()});
  return {.client = std::move(endpoint.client), .request = std::move(request)};
}

}  // namespace talvo::clientd
