// What the simulator is told: where to listen, the deployment it bills for, the one session key
// and sub-account it accepts, its prices, and optional attestation evidence.
#pragma once

#include <talvo/error.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/pricing.h>
#include <talvo/protocol/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvo::gateway_sim {

// The model and prices served when none are given: 3 and 15 US dollars per million input and
// output tokens, ETH at 3,000 US dollars.
inline constexpr std::string_view kDefaultModel = "talvo-sim-1";
inline constexpr std::string_view kDefaultProvider = "talvo-sim";
inline constexpr protocol::U128 kDefaultInputMicrosPerMtok = 3'000'000;
inline constexpr protocol::U128 kDefaultOutputMicrosPerMtok = 15'000'000;
inline constexpr protocol::U128 kDefaultUsdPerEthMicros = 3'000'000'000;

struct SimulatorOptions {
  // A loopback address only: the admin endpoints share the listener and are for tests alone.
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::loopback(), 0};
  protocol::Deployment deployment;
  // The one sub-account whose requests are served, and the session key that must sign them. A
  // real gateway learns the key from the chain, where the sub-account was spawned for it.
  protocol::Address sub_account{};
  protocol::Hash32 session_public_key{};
  std::map<std::string, protocol::PricedModel> models;
  protocol::MicroUsd usd_per_eth_micros{kDefaultUsdPerEthMicros};
  // The body of a 200 answer to GET /v1/attestation; none answers 501 (no TEE).
  std::optional<std::string> attestation;
  // The wall clock in UNIX seconds, for the timestamp window; none: the system clock.
  std::function<std::uint64_t()> unix_now;
  // Receives one line per request served; none: silent. Called from the serving threads.
  std::function<void(std::string_view line)> log;
};

// The default model at the default prices.
std::map<std::string, protocol::PricedModel> default_models();

// What the command line asked for: options to run with, or an exit status (0 after --help, 2
// after a usage error, with the message written).
struct CommandLine {
  std::optional<SimulatorOptions> options;
  int exit_status = 0;
};

// Reads the command line (without the program name):
//   --listen ADDR:PORT            loopback address to listen on [127.0.0.1:0]
//   --chain-id N --vault 0x..     the deployment (required)
//   --master 0x.. | --sub-account 0x..    the daemon's master owner, from which with the session key
//                                 the accepted sub-account is derived, or that sub-account itself
//   --session-key-file PATH | --session-public-key HEX   the daemon's key file (only its public key
//                                 is kept) or the public key
//   --model NAME=IN:OUT[:ABOVE:LONG_IN:LONG_OUT]   a model and its micro-dollars per million tokens
//                                 (repeatable) [talvo-sim-1=3000000:15000000]
//   --provider TEXT               the provider shown for the models [talvo-sim]
//   --usd-per-eth-micros N        the ETH rate [3000000000]
//   --attestation PATH            a JSON file answered on GET /v1/attestation [501]
// Errors name the option and what is wrong with it.
CommandLine parse_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Reads "ADDR:PORT" or "[V6]:PORT" into an endpoint on a loopback address. Fails with "expected
// ADDRESS:PORT", "... is not an IP address" or "... is not a loopback address".
Result<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace talvo::gateway_sim
