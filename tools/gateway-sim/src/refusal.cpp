/*
 * Turns a Refusal into the gateway's JSON error body and a complete response.
 */
#include "refusal.h"

#include <nlohmann/json.hpp>

namespace talvo::gateway_sim {

std::string error_body(const Refusal& refusal) {
  nlohmann::ordered_json detail = {{"message", refusal.message}, {"type", "talvo_error"}, {"code", refusal.code}};
  // The replace handler substitutes invalid UTF-8 in the message instead of throwing.
  return nlohmann::ordered_json{{"error", detail}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response refusal_response(const Refusal& refusal) {
  http::Response response{refusal.status, {{"content-type", "application/json"}}, error_body(refusal)};
  // Extra fields go after content-type, for example allow on a 405.
  response.fields.insert(response.fields.end(), refusal.fields.begin(), refusal.fields.end());
  return response;
}

}  // namespace talvo::gateway_sim
