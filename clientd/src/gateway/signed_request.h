// Every POST the daemon sends the gateway (chat completions, receipts): timestamped, signed with
// the session key under the deployment and the sub-account, addressed to the current endpoint.
#pragma once

#include "gateway/gateway.h"

#include <talvo/http/client.h>
#include <talvo/protocol/amount.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace talvo::clientd {

// A request ready to send, with the client of the endpoint it is addressed to.
struct SignedGatewayRequest {
  http::Client client;
  http::ClientRequest request;
};

// UNIX seconds of `time`, truncated; 0 for a time before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

// POST to the current endpoint's URL immediately followed by `path` (nothing trimmed or added),
// with `body` sent as it is (shared bytes are not copied, so every send of a chat carries one
// body) and the fields, in this order: content-type "application/json"; accept
// "text/event-stream" when `event_stream`, else "application/json"; the six signed fields
// (x-talvo-sub-account, -timestamp, -nonce, -receipt, -receipt-signature, -signature); and, when
// `usd_per_eth_micros` is given, x-talvo-usd-per-eth-micros in decimal (not signed).
//
// The request message is signed over "POST", `path`, `body`, `receipt` and the UNIX seconds of
// `now` with a fresh nonce, before the endpoint is read, so the signature does not depend on
// where the request goes; the receipt signature of an amount is made once and kept while the
// acknowledged amount stays the same. A retry is built again, with a new time and nonce.
// Cannot fail: a URL or field the client cannot send fails when the request is sent.
SignedGatewayRequest build_signed_request(const Gateway& gateway, std::string_view path, http::RequestBody body,
                                          protocol::Wei receipt, bool event_stream,
                                          std::optional<protocol::MicroUsd> usd_per_eth_micros,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Makes the receipt signature of `receipt` before the request that will acknowledge it, in a job
// posted to the gateway's executor, so that this signature is off that request's path (the
// signer keeps it, see build_signed_request). Amounts asked for while a job is queued are signed
// by that job as one, the highest: the acknowledged amount only grows, so a lower one would not
// be asked for again. Nothing when the signer keeps that signature already.
void sign_receipt_ahead(const std::shared_ptr<Gateway>& gateway, protocol::Wei receipt);

}  // namespace talvo::clientd
