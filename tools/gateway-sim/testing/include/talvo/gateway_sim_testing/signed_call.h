// Requests signed as the daemon signs them, by a fixed test key, and the simulator's options
// that accept that key.
#pragma once

#include <talvo/gateway_sim/options.h>
#include <talvo/gateway_sim_testing/http_call.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/session_key.h>
#include <talvo/protocol/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::gateway_sim_testing {

// The daemon's side: its session key, deployment, master and the sub-account they give.
struct TestSigner {
  protocol::SessionKey key;
  protocol::Deployment deployment;
  protocol::Address master{};
  protocol::Address sub_account{};
};

// A signer with a fixed key, chain 84532, vault 0x11..11 and master 0x22..22.
TestSigner test_signer();

// Options for a simulator on 127.0.0.1 port 0 that serves `signer` with the default model.
gateway_sim::SimulatorOptions test_options(const TestSigner& signer);

// The current UNIX time in seconds.
std::uint64_t unix_now();

struct SignedCallOptions {
  protocol::Wei receipt{};
  // The x-talvo-usd-per-eth-micros header of a chat request; none leaves it out.
  std::optional<protocol::MicroUsd> rate = protocol::MicroUsd(gateway_sim::kDefaultUsdPerEthMicros);
  bool stream = false;                       // accept: text/event-stream
  std::optional<std::uint64_t> timestamp{};  // none: now
};

// A POST of `body` to `path` with the headers the daemon sends: content-type, accept, the six
// signed headers and the rate.
HttpCall signed_call(const TestSigner& signer, std::string path, std::string body, const SignedCallOptions& options);

// A chat request for the default model with one user message.
std::string chat_body(std::string_view prompt, std::string_view extra_members = "");

// A receipt for `receipt`, as the daemon sends one: body "{}", no rate.
HttpCall receipt_call(const TestSigner& signer, protocol::Wei receipt);

}  // namespace talvo::gateway_sim_testing
