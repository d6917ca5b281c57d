// The session key file and the `keys` commands.
//
// The key file holds the 64 lower-case hex digits of the Ed25519 seed and a line feed. `keys new`
// writes one and prints the sub-account to fund; `keys show` prints the same summary again.
#pragma once

#include "config.h"
#include "error.h"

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
inline constexpr Chain kMainnet{8453, "https://mainnet.base.org"};     // Base
inline constexpr Chain kTestnet{84532, "https://sepolia.base.org"};   // Base Sepolia

// Reads the key file at `path`. Fails with the context "reading the session key {path} (create
// one with `talvo-clientd keys new`)" over the system's message (or the UTF-8 fault), or with
// "the session key file is malformed" over "malformed hex: session key".
Result<talvo::protocol::SessionKey> load_session_key(const std::filesystem::path& path);

// Creates the parent folders, opens `path` (create-new; with `force` create or truncate),
// writes a new key's seed and a line feed and flushes the file to the disk before returning
// the key. Fails with "{path} already exists; pass --force to replace it", the context
// "creating {path}" over another open failure, or the system's message alone for the folders,
// the write and the flush (a partly written file then stays).
Result<talvo::protocol::SessionKey> create_session_key_file(const std::filesystem::path& path, bool force);

// The last 20 bytes of Keccak-256 over 12 zero bytes, the master and the public key.
talvo::protocol::Address derive_sub_account(const talvo::protocol::Address& master,
                                            const talvo::protocol::Hash32& public_key);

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
