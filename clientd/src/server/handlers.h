// The read-only handlers of the local API: health, the model list and the agent's status. Each
// answers 200 with compact JSON in a fixed key order, or an ApiError's answer.
#pragma once

#include "server/app_state.h"

#include <talvo/http/server.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace talvo::clientd {

// {"status":"ok"}, whatever the gateway's state.
boost::asio::awaitable<void> healthz(http::Request& request, http::Responder& responder);

// The price list's models (load_prices: cached for 600 s, else fetched) as
// {"object":"list","data":[{"id","object":"model","created":0,"owned_by"}...]} in model-name
// order; the price load's ApiError (502 gateway_unavailable) when there is no list at all.
boost::asio::awaitable<void> list_models(std::shared_ptr<AppState> app, http::Request& request,
                                         http::Responder& responder);

// Who the daemon takes the caller for and where it stands: agent, day, spent_usd, daily_cap_usd,
// hard_cap, sub_account, gateway (the configured URL), acknowledged_wei, verified_wei and the
// attestation summary (null when none). Identification's refusal (403) otherwise.
boost::asio::awaitable<void> agent_status(std::shared_ptr<AppState> app, http::Request& request,
                                          http::Responder& responder);

// The bodies, apart from the answer, for tests and the handlers above.
std::string models_body(const protocol::PricingResponse& prices);
struct StatusFigures {
  const AgentConfig* agent;
  std::string day;
  protocol::MicroUsd spent;
  LedgerTotals totals;
  std::optional<Json> attestation;
};
std::string status_body(const AppState& app, const StatusFigures& figures);

}  // namespace talvo::clientd
