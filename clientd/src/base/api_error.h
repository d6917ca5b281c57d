// The local API's errors: a closed set of codes, each with its HTTP status, and the error value
// that travels from the operation that fails up to the edge of the request, where it becomes one
// JSON error body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::clientd {

// In declaration order; agents branch on the name, which is the only written form.
enum class ErrorCode : std::uint8_t {
  InvalidSignature,
  StaleRequest,
  ReplayedRequest,
  SubAccountInactive,
  ReceiptBehind,
  BudgetExhausted,
  ModelNotFound,
  InvalidRequest,
  NotFound,
  PayloadTooLarge,
  UpstreamError,
  UpstreamRateLimited,
  DailyCapReached,
  PolicyDenied,
  Forbidden,
  GatewayUnavailable,
  ChargeMismatch,
  AttestationUnavailable,
  PriceChanged,
  Internal,
};

inline constexpr std::size_t kErrorCodeCount = 20;

// The snake_case name, for example "daily_cap_reached".
std::string_view error_code_name(ErrorCode code);

// The HTTP status of the code, for example 429.
std::uint16_t error_code_status(ErrorCode code);

struct ApiError {
  std::string message;  // complete, human-readable
  ErrorCode code = ErrorCode::Internal;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

inline ApiError api_error(ErrorCode code, std::string message) { return ApiError{std::move(message), code}; }

// The commonest case: a request the daemon cannot take as it is.
inline ApiError invalid_request(std::string message) { return ApiError{std::move(message), ErrorCode::InvalidRequest}; }

// The answer an ApiError becomes: its status, content-type "application/json" and the body
// {"error":{"message":…,"type":"talvo_error","code":…}} as compact JSON. Cannot fail.
struct ApiErrorAnswer {
  std::uint16_t status;
  std::string_view content_type;
  std::string body;
};
ApiErrorAnswer api_error_answer(const ApiError& error);

}  // namespace talvo::clientd
