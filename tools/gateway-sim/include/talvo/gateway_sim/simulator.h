// A gateway simulator for tests and the demo: the gateway's side of the protocol on plain HTTP/1.1
// and h2c, with the faults a test asks for.
//
// It serves
//   GET  /v1/attestation      501 (no TEE), or the configured evidence
//   GET  /v1/pricing          the price list: the deployment, the models and the ETH rate
//   POST /v1/chat/completions signed: a JSON answer with the charge headers, or (accept:
//                             text/event-stream) an event stream with the usage chunk and the
//                             charge comment; the completion echoes the prompt
//   POST /v1/receipts         signed: accepts a receipt not below its claim, else 402 with it
//   POST /admin/scenario      {"scenario":"..","times":n,"on":"chat"|"receipts"}: a standing scenario
//   GET  /admin/records       what it received and answered, with its totals
// Every signed request is checked as a gateway must: all six signed headers, the sub-account,
// the timestamp window, the nonce not seen before, the request and receipt signatures under the
// session key; a chat request must also carry the current ETH rate, else 409 price_changed.
//
// Threads: serves on the io_context of the executor given, by as many threads as run it; its
// books are behind one mutex, held for short updates only.
#pragma once

#include <talvo/error.h>
#include <talvo/gateway_sim/options.h>
#include <talvo/gateway_sim/records.h>
#include <talvo/gateway_sim/scenario.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace talvo::gateway_sim {

// How far a request's timestamp may lie from the simulator's clock, either way.
inline constexpr std::uint64_t kTimestampWindowSeconds = 300;
// Nonces remembered at most; when the window holds more, requests are refused (429) until old
// ones age out of it.
inline constexpr std::size_t kMaxRememberedNonces = 1'000'000;
// The longest request body read.
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024 * 1024;

class Simulator {
 public:
  // Binds the listener (the port of a port-0 address is chosen then) and prepares to serve on
  // `executor`. Fails when the options are unusable (no model, a listener not on loopback) or the
  // address cannot be bound.
  static Result<std::shared_ptr<Simulator>> create(const boost::asio::any_io_executor& executor,
                                                   SimulatorOptions options);

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // "http://127.0.0.1:PORT" (IPv6 in brackets): the daemon's gateway_url.
  std::string base_url() const;

  // Serves until shutdown(), then until every connection has closed. Call once.
  boost::asio::awaitable<void> serve();
  // Stops accepting, ends stalled and endless answers, and lets serve() complete. Any thread.
  void shutdown();

  void set_scenario(ScenarioTarget target, StandingScenario scenario);
  Totals totals() const;
  // The records, oldest first.
  std::deque<Record> records() const;
  // The answer of GET /admin/records.
  nlohmann::ordered_json records_document() const;

  struct State;

 private:
  explicit Simulator(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace talvo::gateway_sim
