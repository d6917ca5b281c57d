/*
 * Implements the simulator's shared state. Every read or update of the books holds mutex_ briefly.
 * verify runs the signature check without the lock and takes it only to remember the nonce.
 * Standing scenarios sit in two slots, one for chat and one for everything else, and each use
 * counts one down. The clock comes from options.unix_now when that is set.
 */
#include "state.h"

#include <chrono>

namespace talvo::gateway_sim {

namespace {

// Any target other than chat lands in slot 1.
std::size_t slot(ScenarioTarget target) { return target == ScenarioTarget::chat ? 0 : 1; }

std::uint64_t system_unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch gives 0 instead of wrapping.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// Members are initialised in declaration order. options is declared first, so signer and rate_
// read the moved-in options, not the moved-from parameter.
Simulator::State::State(SimulatorOptions options_given)
    : options(std::move(options_given)),
      signer{options.deployment, options.sub_account, options.session_public_key},
      rate_(options.usd_per_eth_micros) {}

std::uint64_t Simulator::State::unix_now() const { return options.unix_now ? options.unix_now() : system_unix_now(); }

talvo::expected<VerifiedRequest, Refusal> Simulator::State::verify(const SignedRequestView& request) {
  std::uint64_t now = unix_now();
  // The costly signature check runs without the lock.
  auto verified = check_signed_request(request, signer, now, kTimestampWindowSeconds);
  if (!verified) return verified;
  NonceOutcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Nonces are remembered under the lock, so concurrent requests see one consistent memory.
    outcome = nonces_.remember(verified->nonce, verified->timestamp, now);
  }
  if (outcome == NonceOutcome::replayed)
    return talvo::unexpected(Refusal{401, "replayed_request", "the nonce " + verified->nonce + " was used before"});
  // A full nonce memory is answered with 429 rather than forgetting nonces still inside the
  // window.
  if (outcome == NonceOutcome::full)
    return talvo::unexpected(
        Refusal{429, "upstream_rate_limited", "too many requests inside the timestamp window; retry later"});
  return verified;
}

Scenario Simulator::State::take_standing(ScenarioTarget target) {
  std::lock_guard lock(mutex_);
  auto& standing = standing_[slot(target)];
  // With no standing scenario, a default-constructed Scenario is returned.
  if (!standing) return {};
  Scenario scenario = standing->scenario;
  // A scenario without times lasts until it is replaced. For example, with times = 2 the first
  // take leaves 1, and the second reaches 0 and clears the slot.
  if (standing->times && --*standing->times == 0) standing.reset();
  return scenario;
}

void Simulator::State::set_standing(ScenarioTarget target, StandingScenario scenario) {
  std::lock_guard lock(mutex_);
  auto& standing = standing_[slot(target)];
  // Setting normal, or zero times, clears the slot instead of storing it.
  if (scenario.scenario.kind == ScenarioKind::normal || (scenario.times && *scenario.times == 0))
    standing.reset();
  else
    standing = scenario;
}

protocol::MicroUsd Simulator::State::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

protocol::MicroUsd Simulator::State::raise_rate() {
  std::lock_guard lock(mutex_);
  // A 1% step with integer division. For example, rate 2,500,000,000 rises by 25,000,000; below
  // 100 the step is 0, so the rate rises by 1 instead.
  protocol::U128 step = rate_.value() / 100;
  rate_ = rate_.saturating_add(protocol::MicroUsd(step == 0 ? 1 : step));
  return rate_;
}

protocol::Wei Simulator::State::cumulative() const {
  std::lock_guard lock(mutex_);
  return cumulative_;
}

protocol::Wei Simulator::State::book(protocol::Wei charge, bool booked) {
  std::lock_guard lock(mutex_);
  // A charge that is not booked gives the total it would reach, and cumulative_ is left unchanged.
  if (!booked) return cumulative_.saturating_add(charge);
  cumulative_ = cumulative_.saturating_add(charge);
  return cumulative_;
}

void Simulator::State::accept_receipt(protocol::Wei receipt) {
  std::lock_guard lock(mutex_);
  // max keeps the accepted receipt from ever going down.
  accepted_receipt_ = std::max(accepted_receipt_, receipt);
}

Totals Simulator::State::totals() const {
  std::lock_guard lock(mutex_);
  return {cumulative_, accepted_receipt_, rate_};
}

void Simulator::State::record(Record record) {
  std::lock_guard lock(mutex_);
  log_.add(std::move(record));
}

std::deque<Record> Simulator::State::records() const {
  std::lock_guard lock(mutex_);
  return log_.records();
}

nlohmann::ordered_json Simulator::State::records_document() const {
  std::lock_guard lock(mutex_);
  // Totals and log are read under one lock, so the document is consistent.
  return gateway_sim::records_document({cumulative_, accepted_receipt_, rate_}, log_);
}

void Simulator::State::log(std::string_view line) const {
  // Without a log callback, the line is dropped.
  if (options.log) options.log(line);
}

}  // namespace talvo::gateway_sim
