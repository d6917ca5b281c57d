// The `keys` commands: `keys new` writes a session key file and prints the sub-account to fund;
// `keys show` prints the same summary again.
#pragma once

#include "config/config.h"
#include <talvo/error.h>

#include <talvo/protocol/session_key.h>
#include <talvo/protocol/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::clientd {

// A chain of the built-in table: its id and a public HTTPS JSON-RPC endpoint.
struct Chain {
  std::uint64_t id;
  std::string_view rpc_url;
};
inline constexpr Chain kMainnet{8453, "https://mainnet.base.org"};   // Base
inline constexpr Chain kTestnet{84532, "https://sepolia.base.org"};  // Base Sepolia

// The seven lines of the summary for `public_key_text` ("0x" and 64 hex digits), the master and
// the loaded configuration (null when none was loaded). Fails only when the text is not a key.
Result<std::string> session_key_summary(std::string_view public_key_text, const talvo::protocol::Address& master,
                                        const Config* config);

// Writes session_key_summary to standard output.
Result<void> print_session_key_summary(std::string_view public_key_text, const talvo::protocol::Address& master,
                                       const Config* config);

// `keys new`: creates a session key file and prints where it went and the summary.
Result<void> keys_new(const std::filesystem::path& config_path, const std::optional<std::string>& master,
                      const std::optional<std::filesystem::path>& key_file, bool force);

// `keys show`: prints the summary of the configured session key.
Result<void> keys_show(const std::filesystem::path& config_path);

}  // namespace talvo::clientd
