/*
 * Maps each error code to its snake_case name and HTTP status through one table, and turns an
 * ApiError into the status, content type and JSON body that the edge of a request sends.
 */
#include "base/api_error.h"

#include <nlohmann/json.hpp>

#include <array>

namespace talvo::clientd {

namespace {

struct CodeInfo {
  std::string_view name;
  std::uint16_t status;
};

// Indexed by the enum's numeric value, so rows must stay in ErrorCode's declaration order: a new
// code needs its row inserted at the same position.
constexpr std::array<CodeInfo, kErrorCodeCount> kCodes{{
    {"invalid_signature", 401},    {"stale_request", 401},   {"replayed_request", 401},
    {"sub_account_inactive", 403}, {"receipt_behind", 402},  {"budget_exhausted", 402},
    {"model_not_found", 400},      {"invalid_request", 400}, {"not_found", 404},
    {"payload_too_large", 413},    {"upstream_error", 502},  {"upstream_rate_limited", 429},
    {"daily_cap_reached", 429},    {"policy_denied", 403},   {"forbidden", 403},
    {"gateway_unavailable", 502},  {"charge_mismatch", 502}, {"attestation_unavailable", 501},
    {"price_changed", 409},        {"internal", 500},
}};

// No bounds check: the code must be one of the declared enumerators.
const CodeInfo& info(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view error_code_name(ErrorCode code) { return info(code).name; }

std::uint16_t error_code_status(ErrorCode code) { return info(code).status; }

ApiErrorAnswer api_error_answer(const ApiError& error) {
  // ordered_json keeps insertion order, so the body always reads message, type, code; a
  // DailyCapReached error gives status 429 and
  // {"error":{"message":…,"type":"talvo_error","code":"daily_cap_reached"}}.
  nlohmann::ordered_json detail;
  detail["message"] = error.message;
  detail["type"] = "talvo_error";
  detail["code"] = error_code_name(error.code);
  nlohmann::ordered_json body;
  body["error"] = std::move(detail);
  // A message is built by the daemon, but may embed text of a cause that is not UTF-8: replace
  // such bytes rather than fail.
  return ApiErrorAnswer{error_code_status(error.code), "application/json",
                        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

}  // namespace talvo::clientd
