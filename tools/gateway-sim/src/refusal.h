// A refused request: the status and the gateway's error body, {"error":{"message":..,"type":
// "talvo_error","code":..}}, the same shape as the daemon's own error answers.
#pragma once

#include <talvo/http/server_responder.h>

#include <string>

namespace talvo::gateway_sim {

struct Refusal {
  unsigned status = 400;
  std::string code;  // "invalid_signature", "price_changed", ...
  std::string message;
  http::Fields fields{};  // beside content-type, such as x-talvo-cumulative-wei on a 402
};

// The JSON error body of `refusal`.
std::string error_body(const Refusal& refusal);

// The whole answer: status, content-type application/json, the extra fields, the error body.
http::Response refusal_response(const Refusal& refusal);

}  // namespace talvo::gateway_sim
