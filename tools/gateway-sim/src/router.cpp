/*
 * Dispatches each request by exact method and path over a fixed table of routes, and answers 404
 * or 405 when no entry matches both.
 */
#include "exchange.h"
#include "routes.h"

#include <array>
#include <string_view>

namespace talvo::gateway_sim {

namespace {

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  Route serve;
};

constexpr std::array<RouteEntry, 6> kRoutes{{
    {"GET", "/v1/attestation", serve_attestation},
    {"GET", "/v1/pricing", serve_pricing},
    {"POST", "/v1/chat/completions", serve_chat},
    {"POST", "/v1/receipts", serve_receipt},
    {"POST", "/admin/scenario", serve_set_scenario},
    {"GET", "/admin/records", serve_records},
}};

}  // namespace

boost::asio::awaitable<void> route(Simulator::State& state, http::Request& request, http::Responder& responder) {
  std::optional<std::string_view> allowed;
  for (const auto& entry : kRoutes) {
    // The path must match exactly; there is no prefix or query matching.
    if (entry.path != request.path()) continue;
    if (entry.method == request.method()) {
      co_await entry.serve(state, request, responder);
      co_return;
    }
    // A path match with another method is remembered, so the answer can name the method that is
    // allowed.
    allowed = entry.method;
  }
  // For example, GET /v1/receipts gets 405 with allow: POST, and an unknown path gets 404.
  Refusal refusal = allowed ? Refusal{405, "invalid_request", "method not allowed", {{"allow", std::string(*allowed)}}}
                            : Refusal{404, "not_found", "no such route"};
  co_await responder.send(refusal_response(refusal));
}

}  // namespace talvo::gateway_sim
