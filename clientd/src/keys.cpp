#include "keys.h"

#include "address_hex.h"
#include "paths.h"
#include <talvo/protocol/text.h>

#include <talvo/os/files.h>
#include <talvo/protocol/keccak.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <system_error>

namespace talvo::clientd {

using talvo::protocol::is_valid_utf8;
using talvo::protocol::quote_literal;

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

Result<protocol::SessionKey> load_session_key(const std::filesystem::path& path) {
  std::string context =
      fmt::format("reading the session key {} (create one with `talvo-clientd keys new`)", path.string());
  auto bytes = talvo::os::read_file(path);
  if (!bytes) return talvo::unexpected(Error(bytes.error().message()).context(context));
  auto key = [&]() -> Result<protocol::SessionKey> {
    if (!is_valid_utf8(*bytes)) return talvo::unexpected(Error("stream did not contain valid UTF-8").context(context));
    auto parsed = protocol::parse_session_key(protocol::trim_unicode_whitespace(*bytes));
    if (!parsed) return talvo::unexpected(Error(parsed.error().display()).context("the session key file is malformed"));
    return std::move(*parsed);
  }();
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

Result<protocol::SessionKey> create_session_key_file(const std::filesystem::path& path, bool force) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  auto file = talvo::os::open_for_writing(path, force ? talvo::os::CreateMode::Truncate : talvo::os::CreateMode::CreateNew);
  if (!file) {
    if (file.error() == std::errc::file_exists)
      return fail(fmt::format("{} already exists; pass --force to replace it", path.string()));
    return talvo::unexpected(Error(file.error().message()).context(fmt::format("creating {}", path.string())));
  }
  protocol::SessionKey key = protocol::generate_session_key();
  std::string line = key.secret_hex() + "\n";
  std::error_code ec = file->write_all(line);
  OPENSSL_cleanse(line.data(), line.size());
  if (!ec) ec = file->flush_to_disk();
  if (!ec) ec = file->close();
  if (ec) return fail(ec.message());
  return key;
}

protocol::Address derive_sub_account(const protocol::Address& master, const protocol::Hash32& public_key) {
  std::array<std::uint8_t, 64> encoded{};
  std::copy(master.begin(), master.end(), encoded.begin() + 12);
  std::copy(public_key.begin(), public_key.end(), encoded.begin() + 32);
  protocol::Hash32 digest = protocol::keccak256(encoded);
  protocol::Address out{};
  std::copy(digest.end() - 20, digest.end(), out.begin());
  return out;
}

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
  auto summary = session_key_summary(public_key_text, master, config);
  if (!summary) return talvo::unexpected(summary.error());
  write_stdout(*summary);
  return {};
}

Result<void> keys_new(const std::filesystem::path& config_path, const std::optional<std::string>& master,
                      const std::optional<std::filesystem::path>& key_file, bool force) {
  std::optional<Config> config;
  std::error_code ec;
  if (std::filesystem::exists(config_path, ec)) {
    auto loaded = load_config(config_path);
    if (!loaded) return talvo::unexpected(loaded.error());
    config = std::move(*loaded);
  } else if (!master) {
    return fail(fmt::format("pass --master (no configuration at {})", config_path.string()));
  }

  protocol::Address owner{};
  if (master) {
    auto decoded = decode_address_hex(protocol::trim_unicode_whitespace(*master));
    if (!decoded) return talvo::unexpected(Error(decoded.error()).context("--master"));
    owner = *decoded;
  } else {
    owner = config->master;
  }

  const Config* loaded = config ? &*config : nullptr;
  auto path = new_key_path(config_path, key_file, loaded);
  if (!path) return talvo::unexpected(path.error());
  auto key = create_session_key_file(*path, force);
  if (!key) return talvo::unexpected(key.error());
  write_stdout(fmt::format("Session key written to {} (keep this file private).\n", path->string()));
  return print_session_key_summary(public_key_text(*key), owner, loaded);
}

Result<void> keys_show(const std::filesystem::path& config_path) {
  auto config = load_config(config_path);
  if (!config) return talvo::unexpected(config.error());
  auto key = load_session_key(config->key_file);
  if (!key) return talvo::unexpected(key.error());
  return print_session_key_summary(public_key_text(*key), config->master, &*config);
}

}  // namespace talvo::clientd
