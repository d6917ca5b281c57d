/*
 * Builds the JSON answers of the read-only local API and sends each one through a helper that
 * ignores a failed send. healthz sends a fixed body. list_models loads the price list and turns
 * its model map into an OpenAI-style list, or sends the load's ApiError. agent_status first
 * identifies the caller from the `authorization` and `x-talvo-agent` fields, then fills a
 * StatusFigures with the day's spend, the ledger totals and the attestation summary, and only then
 * builds the body. models_body and status_body build bodies from plain values, so a body can be
 * produced without a request or responder.
 */
#include "server/handlers.h"

#include "agents/day.h"
#include "agents/identify.h"
#include "agents/spend.h"
#include "server/router.h"

#include <talvo/protocol/amount.h>
#include <talvo/protocol/types.h>

#include <utility>

namespace talvo::clientd {

namespace {

// Every answer body of the daemon's own: compact, keys in insertion order, text that is not
// UTF-8 (never expected here) replaced rather than failing the answer.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The status is always 200 with content-type application/json, and the body must already be
// serialized JSON.
http::Response json_answer(std::string body) {
  return http::Response{200, {{"content-type", "application/json"}}, std::move(body)};
}

boost::asio::awaitable<void> answer(http::Responder& responder, http::Response response) {
  // A client that went away cannot be answered; nothing else is left to do for it.
  auto sent = co_await responder.send(std::move(response));
  (void)sent;
}

}  // namespace

boost::asio::awaitable<void> healthz(http::Request&, http::Responder& responder) {
  http::Response ok = json_answer(R"({"status":"ok"})");
  co_await answer(responder, std::move(ok));
}

// Entries follow the iteration order of prices.models, "created" is always 0, and owned_by copies
// the provider; a model "m" from provider "p" becomes
// {"id":"m","object":"model","created":0,"owned_by":"p"}.
std::string models_body(const protocol::PricingResponse& prices) {
  Json data = Json::array();
  for (const auto& [name, model] : prices.models) {
    Json entry;
    entry["id"] = name;
    entry["object"] = "model";
    entry["created"] = 0;
    entry["owned_by"] = model.provider;
    data.push_back(std::move(entry));
  }
  Json body;
  body["object"] = "list";
  body["data"] = std::move(data);
  return compact(body);
}

boost::asio::awaitable<void> list_models(std::shared_ptr<AppState> app, http::Request&, http::Responder& responder) {
  auto prices = co_await load_prices(app->prices, app->gateway);
  // On success the expected holds a pointer-like value, hence the double dereference; on failure
  // the load's own ApiError decides the status.
  http::Response response = prices ? json_answer(models_body(**prices)) : api_error_response(prices.error());
  co_await answer(responder, std::move(response));
}

std::string status_body(const AppState& app, const StatusFigures& figures) {
  Json body;
  body["agent"] = figures.agent->name;
  body["day"] = figures.day;
  body["spent_usd"] = format_usd_micros(figures.spent);
  // A missing daily cap is written as null rather than left out, so every status body has the same
  // keys.
  body["daily_cap_usd"] = figures.agent->daily_cap ? Json(format_usd_micros(*figures.agent->daily_cap)) : Json(nullptr);
  body["hard_cap"] = figures.agent->hard_cap;
  body["sub_account"] = protocol::format_address(app.gateway->sub_account());
  body["gateway"] = app.config->gateway_url;
  // Wei totals go out as decimal strings from to_string, not as JSON numbers.
  body["acknowledged_wei"] = figures.totals.acknowledged.to_string();
  body["verified_wei"] = figures.totals.verified.to_string();
  body["attestation"] = figures.attestation ? *figures.attestation : Json(nullptr);
  return compact(body);
}

boost::asio::awaitable<void> agent_status(std::shared_ptr<AppState> app, http::Request& request,
                                          http::Responder& responder) {
  const AgentHeaders headers{http::find_field(request.fields(), "authorization"),
                             http::find_field(request.fields(), "x-talvo-agent")};
  auto agent = identify_agent(*app->agents, headers);
  // A refused identification answers with its ApiError and returns before any figure is read.
  if (!agent) {
    http::Response refused = api_error_response(agent.error());
    co_await answer(responder, std::move(refused));
    co_return;
  }
  // The day is fixed once here, so spent_today and the body name the same day even if the clock
  // passes midnight in between; the other three figures are filled below.
  StatusFigures figures{*agent, utc_today(), {}, {}, {}};
  // Three locks one after the other, none held with another.
  figures.spent = spent_today(*app->agents, figures.agent->name, figures.day);
  figures.totals = app->ledger->totals();
  figures.attestation = app->attestation->get();
  http::Response ok = json_answer(status_body(*app, figures));
  co_await answer(responder, std::move(ok));
}

}  // namespace talvo::clientd
