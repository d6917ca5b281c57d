// The check of a signed request, as the gateway makes it before serving or charging anything:
// the six signed headers, each in its one written form; the sub-account the simulator serves;
// the timestamp within the window of the gateway's clock; the request signature over the method,
// path, time, nonce, receipt and the body as received; the receipt signature over the receipt.
// Whether the nonce was seen before is the caller's check (it needs the simulator's memory).
#pragma once

#include "refusal.h"

#include <talvo/expected.h>
#include <talvo/http/fields.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::gateway_sim {

// Whose requests are served.
struct AcceptedSigner {
  protocol::Deployment deployment;
  protocol::Address sub_account{};
  protocol::Hash32 session_public_key{};
};

struct SignedRequestView {
  std::string_view method;
  std::string_view path;
  const http::Fields& fields;
  std::string_view body;
};

// What a request that passed the check carries.
struct VerifiedRequest {
  protocol::Wei receipt;
  std::uint64_t timestamp = 0;
  std::string nonce;
};

// Refusals, each with the gateway's code:
//   401 invalid_signature  "missing header {name}", "malformed header {name}" (absent, repeated, or
//                          not in its one form: the address in lower case, decimals without sign
//                          or leading zeros, lower-case hex of the right length), or
//                          "{header}: signature does not verify"
//   403 sub_account_inactive  a well-formed sub-account other than the one served
//   401 stale_request      a timestamp more than `window_seconds` from `now`
talvo::expected<VerifiedRequest, Refusal> check_signed_request(const SignedRequestView& request,
                                                               const AcceptedSigner& signer, std::uint64_t now,
                                                               std::uint64_t window_seconds);

// A decimal in its one written form: digits only, no sign, no leading zero (0 is "0"), at most
// 2^128 - 1. Nothing otherwise.
std::optional<protocol::U128> parse_canonical_decimal(std::string_view text);

}  // namespace talvo::gateway_sim
