#include "main/keys.h"

#include "config/address_hex.h"
#include "config/key_file.h"
#include "config/paths.h"

#include <talvo/protocol/text.h>

#include <fmt/format.h>

#include <cstdio>

namespace talvo::clientd {

namespace {

namespace protocol = talvo::protocol;

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string public_key_text(const protocol::SessionKey& key) { return "0x" + protocol::hex_lower(key.public_key()); }

std::string_view rpc_url_for(const Config* config) {
  if (config == nullptr) return kMainnet.rpc_url;
  if (config->deployment.chain_id == kMainnet.id) return kMainnet.rpc_url;
  if (config->deployment.chain_id == kTestnet.id) return kTestnet.rpc_url;
  return "<rpc url>";
}

// The key path of `keys new`: --key-file (with "~" expanded, relative to the working folder),
// else the configuration's key_file, else "session.key" beside the configuration path.
Result<std::filesystem::path> new_key_path(const std::filesystem::path& config_path,
                                           const std::optional<std::filesystem::path>& key_file, const Config* config) {
  if (key_file) return resolve_config_path(*key_file, {});
  if (config != nullptr) return config->key_file;
  std::filesystem::path folder = config_path.empty() ? std::filesystem::path(".") : config_path.parent_path();
  return folder / "session.key";
}

}  // namespace

Result<std::string> session_key_summary(std::string_view public_key_text, const protocol::Address& master,
                                        const Config* config) {
  auto public_key = protocol::parse_key32_hex(public_key_text, "key");
  if (!public_key) return fail(public_key.error().display());
  std::string vault = config != nullptr ? protocol::format_address(config->deployment.vault) : "<vault>";
  return fmt::format(
      "Session key (bytes32): {}\n"
      "Master owner:          {}\n"
      "Sub-account:           {}\n"
      "\n"
      "Fund and spawn it from the master wallet, for example with Foundry (1 day, 0.002 ETH):\n"
      "  cast send {} \"depositAndSpawn(bytes32,uint256)\" {} 86400 \\\n"
      "    --value 0.002ether --rpc-url {} --account <master keystore>\n",
      public_key_text, protocol::format_address(master),
      protocol::format_address(derive_sub_account(master, *public_key)), vault, public_key_text, rpc_url_for(config));
}

Result<void> print_session_key_summary(std::string_view public_key_text, const protocol::Address& master,
                                       const Config* config) {
  write_stdout(TALVO_TRY(session_key_summary(public_key_text, master, config)));
  return {};
}

Result<void> keys_new(const std::filesystem::path& config_path, const std::optional<std::string>& master,
                      const std::optional<std::filesystem::path>& key_file, bool force) {
  std::optional<Config> config;
  std::error_code ec;
  if (std::filesystem::exists(config_path, ec)) {
    config = TALVO_TRY(load_config(config_path));
  } else if (!master) {
    return fail(fmt::format("pass --master (no configuration at {})", config_path.string()));
  }

  protocol::Address owner{};
  if (master) {
    owner = TALVO_TRY_CONTEXT(decode_address_hex(protocol::trim_unicode_whitespace(*master)), "--master");
  } else {
    owner = config->master;
  }

  const Config* loaded = config ? &*config : nullptr;
  const std::filesystem::path path = TALVO_TRY(new_key_path(config_path, key_file, loaded));
  const protocol::SessionKey key = TALVO_TRY(create_session_key_file(path, force));
  write_stdout(fmt::format("Session key written to {} (keep this file private).\n", path.string()));
  return print_session_key_summary(public_key_text(key), owner, loaded);
}

Result<void> keys_show(const std::filesystem::path& config_path) {
  const Config config = TALVO_TRY(load_config(config_path));
  const protocol::SessionKey key = TALVO_TRY(load_session_key(config.key_file));
  return print_session_key_summary(public_key_text(key), config.master, &config);
}

}  // namespace talvo::clientd
