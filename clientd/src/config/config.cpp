/*
 * Reads the configuration file as UTF-8, parses it into file records, and validates them into a
 * Config in a fixed order, stopping at the first failure. Most messages name the key at fault.
 * Relative paths are resolved against the file's folder. Each agent is built, then tokens are
 * checked for duplicates, and an agent named default is added when there is none. Host names are
 * lowercased, idle_receipt is raised to at least one second, and TEE pins are parsed into lists of
 * fixed-length hashes that must follow pairing rules.
 */
#include "config/config.h"

#include "config/address_hex.h"
#include "config/paths.h"
#include <talvo/protocol/text.h>
#include <talvo/http/url.h>
#include <talvo/utf8.h>

#include <talvo/os/files.h>
#include <talvo/protocol/usd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace talvo::clientd {

using talvo::is_valid_utf8;
using talvo::protocol::quote_literal;

namespace {

namespace protocol = talvo::protocol;

constexpr std::size_t kMinTokenBytes = 16;
constexpr std::size_t kMaxRedactionNameBytes = 32;
constexpr std::string_view kDefaultAgent = "default";

Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = talvo::os::read_file(path);
  if (!bytes) return fail(bytes.error().message());
  // Text that is not valid UTF-8 is refused before any parsing.
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// The folder that relative paths of the file are resolved against: the path's parent as
// written (empty for a bare file name), "." when the path has no parent.
std::filesystem::path config_folder(const std::filesystem::path& path) {
  if (path.empty() || path == path.root_path()) return ".";
  return path.parent_path();
}

// White space trimmed at both ends and every trailing "/" removed.
std::string trimmed_url(std::string_view text) {
  std::string_view trimmed = protocol::trim_unicode_whitespace(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

Result<protocol::Address> address(std::string_view text, std::string_view what) {
  // Trimmed here because decode_address_hex expects trimmed text; the context names which address
  // failed.
  return TALVO_TRY_CONTEXT(decode_address_hex(protocol::trim_unicode_whitespace(text)), std::string(what));
}

bool all_zero(const protocol::Address& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

Result<std::string> checked_gateway_url(std::string_view value) {
  std::string url = trimmed_url(value);
  const http::ParsedUrl parsed = TALVO_TRY_CONTEXT(http::parse_url(url), "gateway_url");
  // Any scheme other than https is refused, except http for a local URL.
  if (parsed.scheme != "https" && !(parsed.scheme == "http" && http::is_local_url(parsed)))
    return fail("gateway_url must use https (plain http is accepted only for localhost)");
  return url;
}

Result<std::string> checked_pccs_url(const std::optional<std::string>& value) {
  // kDefaultPccsUrl is used when no value is set; either way the URL must be https and must have a
  // host.
  std::string url = trimmed_url(value ? std::string_view(*value) : kDefaultPccsUrl);
  auto parsed = http::parse_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->host)
    return fail(fmt::format("tee_pccs_url must be an https URL, not {}", quote_literal(url)));
  return url;
}

template <class Hash, class Parse>
Result<std::vector<Hash>> pins(const std::vector<std::string>& entries, Parse parse, std::string_view key,
                               std::size_t hex_chars) {
  std::vector<Hash> out;
  for (const auto& entry : entries) {
    auto hash = parse(entry);
    // The first bad entry stops the check, and the message gives the expected length, for example
    // 96 for tee_pcr0.
    if (!hash) return fail(fmt::format("{} entry {} is not {} hex characters", key, quote_literal(entry), hex_chars));
    out.push_back(*hash);
  }
  return out;
}

Result<void> check_redaction_names(const RedactionFile& redaction) {
  for (const auto& pattern : redaction.custom) {
    const std::string& name = pattern.name;
    // Lowercase only: "Email" is refused, and so is any name longer than 32 bytes.
    bool ok =
        !name.empty() && name.size() <= kMaxRedactionNameBytes && std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
    if (!ok)
      return fail(fmt::format("redaction name {} must be 1 to 32 characters of a-z, 0-9, _ or -", quote_literal(name)));
  }
  return {};
}

Result<AgentConfig> agent_config(const std::string& name, const AgentFile& file, const std::filesystem::path& folder) {
  // Setting both is refused; setting neither leaves the agent without a token.
  if (file.token && file.token_env) return fail(fmt::format("agent {}: set token or token_env, not both", name));
  AgentConfig out;
  out.name = name;
  out.hard_cap = file.hard_cap;
  if (file.token) {
    out.token = *file.token;
  } else if (file.token_env) {
    // getenv cannot take a name with a NUL inside it, so such a name counts as unset.
    const char* value =
        file.token_env->find('\0') == std::string::npos ? std::getenv(file.token_env->c_str()) : nullptr;
    // A variable that holds invalid UTF-8 is reported in the same way as one that is missing.
    if (value == nullptr || !is_valid_utf8(value))
      return fail(fmt::format("agent {}: {} is not set", name, *file.token_env));
    out.token = std::string(value);
  }
  // The length is counted in bytes, so 8 two-byte characters pass.
  if (out.token && out.token->size() < kMinTokenBytes)
    return fail(fmt::format("agent {}: tokens must be at least 16 characters", name));
  if (file.daily_cap_usd) {
    auto cap = protocol::parse_usd_micros(*file.daily_cap_usd);
    if (!cap)
      return talvo::unexpected(Error(cap.error().display()).context(fmt::format("agent {}: daily_cap_usd", name)));
    out.daily_cap = *cap;
  }
  if (file.policy) out.policy = TALVO_TRY(resolve_config_path(*file.policy, folder));
  return out;
}

Result<std::map<std::string, AgentConfig>> agent_configs(const std::map<std::string, AgentFile>& files,
                                                         const std::filesystem::path& folder) {
  std::map<std::string, AgentConfig> out;
  for (const auto& [name, file] : files) {
    AgentConfig agent = TALVO_TRY(agent_config(name, file, folder));
    out.emplace(name, std::move(agent));
  }
  // The views point into the map's strings; the set is used only before the map changes.
  std::set<std::string_view> tokens;
  for (const auto& [name, agent] : out)
    if (agent.token && !tokens.insert(*agent.token).second) return fail("two agents share a token");
  // The fallback agent is added after the token check and has no token.
  if (!out.contains(std::string(kDefaultAgent))) {
    AgentConfig fallback;
    fallback.name = kDefaultAgent;
    out.emplace(kDefaultAgent, std::move(fallback));
  }
  return out;
}

// Steps 4 to 23 of loading, on the file's records.
Result<Config> validate(FileConfig file, const std::filesystem::path& folder) {
  Config config;
  // Checked first, before any other key is validated.
  if (!file.listen.is_loopback() && !file.allow_remote)
    return fail(fmt::format("listen = {} is reachable from other machines; set allow_remote = true to allow it",
                            file.listen.to_string()));
  config.listen = file.listen;

  config.gateway_url = TALVO_TRY(checked_gateway_url(file.gateway_url));

  const protocol::Address vault = TALVO_TRY(address(file.vault, "vault address"));
  const protocol::Address master = TALVO_TRY(address(file.master, "master address"));
  // A decoded address of all zero bytes is treated as not set.
  if (all_zero(vault) || all_zero(master)) return fail("vault and master must be set");
  config.deployment = {file.chain_id, vault};
  config.master = master;

  if (file.proxy) {
    TALVO_TRY_CONTEXT(http::check_proxy_url(*file.proxy), fmt::format("proxy {}", *file.proxy));
    config.proxy = file.proxy;
  }

  config.key_file = TALVO_TRY(resolve_config_path(file.key_file.value_or("session.key"), folder));
  config.state_file = TALVO_TRY(resolve_config_path(file.state_file.value_or("state.json"), folder));

  auto pcr0 = TALVO_TRY(pins<protocol::Hash48>(file.tee_pcr0, protocol::parse_hash48_hex, "tee_pcr0", 96));
  auto compose =
      TALVO_TRY(pins<protocol::Hash32>(file.tee_compose_hash, protocol::parse_hash32_hex, "tee_compose_hash", 64));
  auto os_image = TALVO_TRY(pins<protocol::Hash32>(file.tee_os_image, protocol::parse_hash32_hex, "tee_os_image", 64));
  // One of the two lists without the other is refused.
  if (compose.empty() != os_image.empty())
    return fail("tee_compose_hash and tee_os_image go together: pin both or neither");
  // require_tee needs tee_pcr0, or the compose and OS image pair.
  if (file.require_tee && pcr0.empty() && compose.empty())
    return fail(
        "require_tee needs what to accept: tee_pcr0 for an AWS Nitro enclave, or tee_compose_hash and tee_os_image "
        "for Intel TDX");
  config.tee_pcr0 = std::move(pcr0);
  config.tee_compose_hash = std::move(compose);
  config.tee_os_image = std::move(os_image);

  config.tee_pccs_url = TALVO_TRY(checked_pccs_url(file.tee_pccs_url));
  TALVO_TRY(check_redaction_names(file.redaction));
  config.agents = TALVO_TRY(agent_configs(file.agents, folder));

  // Only ASCII letters are lowercased; every other byte is kept as it is.
  for (auto& host : file.allowed_hosts)
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  config.allowed_hosts = std::move(file.allowed_hosts);

  // A configured 0 becomes 1 s, so the idle tick and the idle check never work from zero.
  config.idle_receipt = Seconds(std::max<std::uint64_t>(file.idle_receipt_seconds, 1));
  config.allow_remote = file.allow_remote;
  config.require_tee = file.require_tee;
  config.redaction = std::move(file.redaction);
  return config;
}

}  // namespace

Result<Config> load_config(const std::filesystem::path& path) {
  // A read error carries the path it was reading.
  const std::string text = TALVO_TRY_CONTEXT(read_text(path), fmt::format("reading {}", path.string()));
  std::filesystem::path folder = config_folder(path);
  auto file = parse_file_config(text);
  // The parser's report becomes the error text, under the context "parsing clientd config".
  if (!file) return talvo::unexpected(Error(file.error().report()).context("parsing clientd config"));
  return validate(std::move(*file), folder);
}

}  // namespace talvo::clientd
