// The simulator's state, shared by its handlers: the options it was given, and its books behind
// one mutex (cumulative total, ETH rate, standing scenarios, nonces, records), each use a short
// update that never waits on input or output.
#pragma once

#include "held_streams.h"
#include "nonce_memory.h"
#include "refusal.h"
#include "signed_check.h"

#include <talvo/gateway_sim/options.h>
#include <talvo/gateway_sim/records.h>
#include <talvo/gateway_sim/scenario.h>
#include <talvo/gateway_sim/simulator.h>
#include <talvo/http/server.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace talvo::gateway_sim {

struct Simulator::State {
  State(SimulatorOptions options_given);

  const SimulatorOptions options;
  const AcceptedSigner signer;
  std::shared_ptr<http::Server> server;
  // Set by shutdown(): stalled and endless answers end when they see it.
  std::atomic<bool> stopping{false};
  // Streams of the held_stream scenario: each is held until its batch is complete.
  HeldStreams held_streams;

  // The wall clock in UNIX seconds.
  std::uint64_t unix_now() const;

  // Checks the signed headers and the nonce; a fresh nonce is remembered.
  talvo::expected<VerifiedRequest, Refusal> verify(const SignedRequestView& request);

  // The scenario of a request that chose none of its own: the standing one of `target`, one of
  // whose times it uses up.
  Scenario take_standing(ScenarioTarget target);
  void set_standing(ScenarioTarget target, StandingScenario scenario);

  protocol::MicroUsd rate() const;
  // Raises the ETH rate by 1% (at least 1) and gives the new rate.
  protocol::MicroUsd raise_rate();

  protocol::Wei cumulative() const;
  // Books `charge` into the cumulative total when `booked`; gives the cumulative claim to report:
  // the new total, or for a charge not booked the total as if it were.
  protocol::Wei book(protocol::Wei charge, bool booked);
  // Raises the highest accepted receipt to `receipt`.
  void accept_receipt(protocol::Wei receipt);

  Totals totals() const;
  void record(Record record);
  std::deque<Record> records() const;
  nlohmann::ordered_json records_document() const;

  // Numbers the completions: 1 for the first.
  std::uint64_t next_completion_index() { return ++completions_; }

  // Hands a line to the configured log, if any.
  void log(std::string_view line) const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  protocol::Wei cumulative_;
  protocol::Wei accepted_receipt_;
  protocol::MicroUsd rate_;
  std::array<std::optional<StandingScenario>, 2> standing_;
  NonceMemory nonces_{kMaxRememberedNonces, kTimestampWindowSeconds};
  RecordLog log_;
  std::atomic<std::uint64_t> completions_{0};
};

}  // namespace talvo::gateway_sim
