// The gateway link the benchmarks sign with: a made-up deployment and sub-account and a fresh
// session key, built on the benchmark's own io_context. Nothing is sent.
#pragma once

#include "gateway/gateway.h"

#include <talvo/protocol/session_key.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>

namespace talvo::clientd::bench {

inline std::shared_ptr<Gateway> bench_gateway(boost::asio::io_context& io) {
  Config config;
  config.gateway_url = "https://gateway.example";
  config.deployment.chain_id = 8453;
  config.deployment.vault.fill(0x11);
  config.tee_pccs_url = "https://pccs.example";
  protocol::Address sub_account;
  sub_account.fill(0x22);
  auto built = build_gateway(io.get_executor(), config, protocol::generate_session_key(), sub_account);
  if (!built) throw std::runtime_error(built.error().chain_text());
  return *built;
}

}  // namespace talvo::clientd::bench
