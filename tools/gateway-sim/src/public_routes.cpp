/*
 * Answers the pricing and attestation routes. serve_pricing() renders the configured models, the
 * deployment and the rate from state.rate() through pricing_document(). serve_attestation()
 * returns the configured attestation file or refuses with 501. Both record and log their exchange
 * through answer() or refuse().
 */
#include "exchange.h"
#include "routes.h"

#include <nlohmann/json.hpp>

namespace talvo::gateway_sim {

namespace {

using Json = nlohmann::ordered_json;

Json price_json(const protocol::ModelPrice& price) {
  // Prices are written as decimal strings from to_string(), while the long-context threshold stays
  // a JSON number.
  Json out{{"input_micros_per_mtok", price.input_micros_per_mtok.to_string()},
           {"output_micros_per_mtok", price.output_micros_per_mtok.to_string()}};
  if (price.long_context)
    out["long_context"] = {{"above_input_tokens", price.long_context->above_input_tokens},
                           {"input_micros_per_mtok", price.long_context->input_micros_per_mtok.to_string()},
                           {"output_micros_per_mtok", price.long_context->output_micros_per_mtok.to_string()}};
  return out;
}

}  // namespace

std::string pricing_document(const SimulatorOptions& options, protocol::MicroUsd usd_per_eth_micros) {
  Json models = Json::object();
  for (const auto& [name, model] : options.models) {
    Json entry{{"provider", model.provider}};
    // The provider comes first and the price fields follow it, in the insertion order that
    // ordered_json keeps.
    entry.update(price_json(model.price));
    models[name] = std::move(entry);
  }
  Json document{{"chain_id", options.deployment.chain_id},
                {"vault", protocol::format_address(options.deployment.vault)},
                {"usd_per_eth_micros", usd_per_eth_micros.to_string()},
                {"rate", {{"source", "fixed"}}},
                {"models", std::move(models)}};
  // The replace handler turns invalid UTF-8, such as a model name from the command line might
  // hold, into U+FFFD instead of throwing.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<void> serve_attestation(Simulator::State& state, http::Request& request,
                                               http::Responder& responder) {
  Record record = begin_record(request);
  // With no --attestation file, every request gets 501.
  if (!state.options.attestation) {
    Refusal refusal{501, "attestation_unavailable", "this gateway does not run in a TEE"};
    co_await refuse(state, responder, std::move(record), refusal);
    co_return;
  }
  // The file's bytes go out as they are, labelled JSON but not checked.
  http::Response response{200, {{"content-type", "application/json"}}, *state.options.attestation};
  co_await answer(state, responder, std::move(record), std::move(response));
}

boost::asio::awaitable<void> serve_pricing(Simulator::State& state, http::Request& request,
                                           http::Responder& responder) {
  Record record = begin_record(request);
  http::Response response{200, {{"content-type", "application/json"}}, pricing_document(state.options, state.rate())};
  co_await answer(state, responder, std::move(record), std::move(response));
}

}  // namespace talvo::gateway_sim
