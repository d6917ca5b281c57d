#include "routes.h"
#include "state.h"

#include <talvo/gateway_sim/simulator.h>

#include <fmt/format.h>

namespace talvo::gateway_sim {

namespace {

// A request in progress when the simulator is stopped runs to its end; stalled and endless
// answers look at `stopping` and end, so this bounds nothing else.
http::ServerOptions server_options() {
  http::ServerOptions options;
  options.max_concurrent_streams = 1000;
  return options;
}

// Serves one request. A free function, not a capturing lambda coroutine: the lambda object may be
// gone before the coroutine ends.
boost::asio::awaitable<void> handle(std::shared_ptr<Simulator::State> state, http::Request& request,
                                    http::Responder& responder) {
  if (state) co_await route(*state, request, responder);
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  return address.to_v6().is_loopback();
}

}  // namespace

Result<std::shared_ptr<Simulator>> Simulator::create(const boost::asio::any_io_executor& executor,
                                                     SimulatorOptions options) {
  if (options.models.empty()) return fail("the simulator needs at least one model");
  if (!is_loopback(options.listen.address()))
    return fail(fmt::format("{} is not a loopback address; the simulator listens on loopback only",
                            options.listen.address().to_string()));
  auto state = std::make_shared<State>(std::move(options));
  auto listener = http::listen_on(executor, state->options.listen);
  if (!listener) return talvo::unexpected(listener.error());
  std::weak_ptr<State> weak = state;
  http::Handler handler = [weak](http::Request& request, http::Responder& responder) {
    return handle(weak.lock(), request, responder);
  };
  auto server = http::Server::create(std::move(*listener), std::move(handler), server_options());
  if (!server) return talvo::unexpected(server.error());
  state->server = *server;
  return std::shared_ptr<Simulator>(new Simulator(std::move(state)));
}

Simulator::Simulator(std::shared_ptr<State> state) : state_(std::move(state)) {}

Simulator::~Simulator() { shutdown(); }

boost::asio::ip::tcp::endpoint Simulator::local_endpoint() const { return state_->server->local_endpoint(); }

std::string Simulator::base_url() const {
  auto endpoint = local_endpoint();
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return fmt::format("http://{}:{}", host, endpoint.port());
}

boost::asio::awaitable<void> Simulator::serve() {
  // Holds the state while serving, whoever else lets go of the simulator.
  std::shared_ptr<State> state = state_;
  co_await state->server->serve();
}

void Simulator::shutdown() {
  state_->stopping = true;
  state_->held_streams.release_all();
  state_->server->shutdown();
}

void Simulator::set_scenario(ScenarioTarget target, StandingScenario scenario) {
  state_->set_standing(target, std::move(scenario));
}

Totals Simulator::totals() const { return state_->totals(); }

std::deque<Record> Simulator::records() const { return state_->records(); }

nlohmann::ordered_json Simulator::records_document() const { return state_->records_document(); }

}  // namespace talvo::gateway_sim
