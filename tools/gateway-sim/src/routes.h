// The simulator's routes. Each reads what it needs of the request, answers, and records the
// exchange (the admin routes excepted).
#pragma once

#include "state.h"

#include <talvo/http/server_request.h>
#include <talvo/http/server_responder.h>

#include <boost/asio/awaitable.hpp>

namespace talvo::gateway_sim {

using Route = boost::asio::awaitable<void> (*)(Simulator::State&, http::Request&, http::Responder&);

boost::asio::awaitable<void> serve_attestation(Simulator::State& state, http::Request& request,
                                               http::Responder& responder);
boost::asio::awaitable<void> serve_pricing(Simulator::State& state, http::Request& request, http::Responder& responder);
boost::asio::awaitable<void> serve_chat(Simulator::State& state, http::Request& request, http::Responder& responder);
boost::asio::awaitable<void> serve_receipt(Simulator::State& state, http::Request& request, http::Responder& responder);
boost::asio::awaitable<void> serve_set_scenario(Simulator::State& state, http::Request& request,
                                                http::Responder& responder);
boost::asio::awaitable<void> serve_records(Simulator::State& state, http::Request& request, http::Responder& responder);

// The price list document: the deployment, the current ETH rate (a fixed source) and the models,
// every amount as a decimal string.
std::string pricing_document(const SimulatorOptions& options, protocol::MicroUsd usd_per_eth_micros);

// Picks the route for the method and path, or answers 404 (unknown path) or 405 (another method).
boost::asio::awaitable<void> route(Simulator::State& state, http::Request& request, http::Responder& responder);

}  // namespace talvo::gateway_sim
