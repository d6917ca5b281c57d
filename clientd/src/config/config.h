// The validated configuration.
//
// load_config reads the TOML file, has it parsed into a FileConfig and checks it in one fixed
// order; the first failed check ends loading. A Config never changes once built.
#pragma once

#include "config/config_file.h"
#include <talvo/error.h>
#include "config/socket_address.h"

#include <talvo/protocol/amount.h>
#include <talvo/protocol/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvo::clientd {

// The base URL of Intel's provisioning certification service, the default of tee_pccs_url.
inline constexpr std::string_view kDefaultPccsUrl = "https://api.trustedservices.intel.com";

// Whole seconds, unsigned: any idle_receipt_seconds of the file fits.
using Seconds = std::chrono::duration<std::uint64_t>;

struct AgentConfig {
  std::string name;
  std::optional<std::string> token;  // at least 16 bytes
  std::optional<talvo::protocol::MicroUsd> daily_cap;
  bool hard_cap = true;
  std::optional<std::filesystem::path> policy;  // resolved
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

struct Config {
  SocketAddress listen;                    // loopback unless allow_remote
  std::string gateway_url;                 // trimmed, no trailing "/"; https or local http
  talvo::protocol::Deployment deployment;  // chain_id and vault (vault not all zero)
  talvo::protocol::Address master{};       // not all zero
  std::filesystem::path key_file;          // resolved
  std::filesystem::path state_file;        // resolved
  std::optional<std::string> proxy;        // as written, accepted by check_proxy_url
  bool allow_remote = false;
  std::vector<std::string> allowed_hosts;  // ASCII lower case
  bool require_tee = false;
  std::vector<talvo::protocol::Hash48> tee_pcr0;
  std::vector<talvo::protocol::Hash32> tee_compose_hash;  // both empty or both not
  std::vector<talvo::protocol::Hash32> tee_os_image;
  std::string tee_pccs_url;                   // https with a host, trimmed, no trailing "/"
  Seconds idle_receipt{30};                   // at least one second
  RedactionFile redaction;                    // custom names checked, patterns not compiled
  std::map<std::string, AgentConfig> agents;  // by byte order of the names; always has "default"
};

// Reads and validates the configuration file at `path`. Every failure is an error chain whose
// outermost message names the first failed check ("reading {path}", "parsing clientd config",
// "gateway_url", ...). Reads the environment for token_env and the profile folder for "~".
Result<Config> load_config(const std::filesystem::path& path);

}  // namespace talvo::clientd
