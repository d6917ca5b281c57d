/*
 * Tests load_config, which reads a TOML file from disk, parses it, then checks and normalizes each
 * value into a Config, reporting failures as an error chain of a message plus causes. The
 * LoadConfig fixture writes text into a temporary folder, points HOME inside it and starts with
 * TALVO_TEST_TOKEN unset, so tilde paths and token_env lookups see known values. chain() flattens
 * a result to its chain text, or to "loaded", so whole outcomes compare in one expectation.
 */
#include "config/config.h"

#include <talvo/os/profile.h>
#include <talvo/testing/scoped_env.h>
#include <talvo/testing/system_text.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <string>

namespace talvo::clientd {
namespace {

namespace fs = std::filesystem;

const std::string kVault = "0x1111111111111111111111111111111111111111";
const std::string kMaster = "0x2222222222222222222222222222222222222222";

// A valid file with `extra` lines appended; a key given in `extra` replaces the base one.
std::string config_text(const std::string& extra, const std::string& gateway = "\"https://gateway.example\"",
                        const std::string& vault = "\"" + kVault + "\"",
                        const std::string& master = "\"" + kMaster + "\"") {
  // The three string values arrive already quoted, so tests can pass malformed or non-string
  // values. chain_id is always 8453.
  return "gateway_url = " + gateway + "\nchain_id = 8453\nvault = " + vault + "\nmaster = " + master + "\n" + extra +
         "\n";
}

class LoadConfig : public ::testing::Test {
 protected:
  fs::path write(const std::string& text, const std::string& name = "clientd.toml") { return dir_.write(name, text); }
  // load writes under the default name clientd.toml and loads that path, so messages that embed
  // the path name that file.
  Result<Config> load(const std::string& text) { return load_config(write(text)); }
  std::string chain(const std::string& text) {
    auto config = load(text);
    return config ? "loaded" : config.error().chain_text();
  }

  const talvo::testing::TempDir dir_;
  // These keep ~ expansion and token_env lookups independent of the machine running the tests.
  talvo::testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  talvo::testing::ScopedEnv token_{"TALVO_TEST_TOKEN", std::nullopt};
};

TEST_F(LoadConfig, ReadingAndParsingFailuresCarryTheirCause) {
  fs::path missing = dir_.path() / "absent.toml";
  // A read failure is "reading <path>" with the system's text as its cause. A folder given as the
  // file and invalid UTF-8 take the same shape, while a parse failure becomes "parsing clientd
  // config" with the TOML report as its first cause.
  auto error = load_config(missing).error();
  EXPECT_EQ(error.message(), "reading " + missing.string());
  using talvo::testing::FileFailure, talvo::testing::system_text;
  EXPECT_EQ(error.causes(), std::vector<std::string>{system_text(FileFailure::MissingFile)});
  EXPECT_EQ(load_config(dir_.path()).error().chain_text(),
            "reading " + dir_.path().string() + ": " + system_text(FileFailure::FolderAsFile));
  EXPECT_EQ(chain("gateway_url = \"\xff\""),
            "reading " + (dir_.path() / "clientd.toml").string() + ": stream did not contain valid UTF-8");
  auto parse = load("chain_id = \"1\"").error();
  EXPECT_EQ(parse.message(), "parsing clientd config");
  // rfind with position 0 only matches at the start, so this checks that the cause begins with the
  // report header.
  EXPECT_EQ(parse.causes().at(0).rfind("TOML parse error at line 1, column 12\n", 0), 0u);
}

TEST_F(LoadConfig, MessagesOfEveryCheckInOrder) {
  // A five-character token, too short for the 16-character check one of the cases reaches through
  // token_env.
  token_.set("short");
  const std::string zeros = "\"0x0000000000000000000000000000000000000000\"";
  const std::string pin96(96, 'a'), pin64(64, 'b');
  struct Case {
    std::string text;
    std::string chain;
  };
  // Each case fails one check and expects the whole chain text. Any listen address that is not
  // loopback fails without allow_remote, including an IPv4-mapped loopback and a scoped link-local
  // address. A non-https gateway fails unless its host is local, and localhost.example does not
  // count as local.
  const Case cases[] = {
      {config_text("listen = \"0.0.0.0:9090\""),
       "listen = 0.0.0.0:9090 is reachable from other machines; set allow_remote = true to allow it"},
      {config_text("listen = \"192.168.1.5:80\""),
       "listen = 192.168.1.5:80 is reachable from other machines; set allow_remote = true to allow it"},
      {config_text("listen = \"[::ffff:127.0.0.1]:80\""),
       "listen = [::ffff:127.0.0.1]:80 is reachable from other machines; set allow_remote = true to allow it"},
      {config_text("listen = \"[fe80::1%3]:80\""),
       "listen = [fe80::1%3]:80 is reachable from other machines; set allow_remote = true to allow it"},
      {config_text("", "\"http://192.168.1.1\""),
       "gateway_url must use https (plain http is accepted only for localhost)"},
      {config_text("", "\"ftp://gateway.example\""),
       "gateway_url must use https (plain http is accepted only for localhost)"},
      {config_text("", "\"http://localhost.example\""),
       "gateway_url must use https (plain http is accepted only for localhost)"},
      {config_text("", "\"https://g\"", "\"0x" + std::string(38, '1') + "\""), "vault address: invalid string length"},
      {config_text("", "\"https://g\"", "\"0x" + std::string(39, '1') + "\""), "vault address: odd number of digits"},
      {config_text("", "\"https://g\"", "\"0x" + std::string(39, '1') + "g\""),
       "vault address: invalid character 'g' at position 39"},
      {config_text("", "\"https://g\"", zeros, "\"0x12\""), "master address: invalid string length"},
      {config_text("", "\"https://g\"", zeros), "vault and master must be set"},
      {config_text("", "\"https://g\"", "\"" + kVault + "\"", zeros), "vault and master must be set"},
      {config_text("proxy = \"ftp://proxy\""), "proxy ftp://proxy: unsupported proxy scheme ftp"},
      {config_text("tee_pcr0 = [\" " + std::string(95, 'a') + " \"]"),
       "tee_pcr0 entry \" " + std::string(95, 'a') + " \" is not 96 hex characters"},
      {config_text("tee_compose_hash = [\"xyz\"]\ntee_os_image = [\"" + pin64 + "\"]"),
       "tee_compose_hash entry \"xyz\" is not 64 hex characters"},
      {config_text("tee_compose_hash = [\"" + pin64 + "\"]\ntee_os_image = [\"\\t\"]"),
       "tee_os_image entry \"\\t\" is not 64 hex characters"},
      {config_text("tee_compose_hash = [\"" + pin64 + "\"]"),
       "tee_compose_hash and tee_os_image go together: pin both or neither"},
      {config_text("tee_os_image = [\"" + pin64 + "\"]\nrequire_tee = true"),
       "tee_compose_hash and tee_os_image go together: pin both or neither"},
      {config_text("require_tee = true"),
       "require_tee needs what to accept: tee_pcr0 for an AWS Nitro enclave, or tee_compose_hash and tee_os_image for "
       "Intel TDX"},
      {config_text("tee_pccs_url = \" http://pccs.example/ \""),
       "tee_pccs_url must be an https URL, not \"http://pccs.example\""},
      {config_text("tee_pccs_url = \"https://\""), "tee_pccs_url must be an https URL, not \"https:\""},
      {config_text("[[redaction.custom]]\nname = \"" + std::string(33, 'a') + "\"\npattern = \"x\""),
       "redaction name \"" + std::string(33, 'a') + "\" must be 1 to 32 characters of a-z, 0-9, _ or -"},
      {config_text("[[redaction.custom]]\nname = \"\"\npattern = \"x\""),
       "redaction name \"\" must be 1 to 32 characters of a-z, 0-9, _ or -"},
      {config_text("[[redaction.custom]]\nname = \"Card\"\npattern = \"x\""),
       "redaction name \"Card\" must be 1 to 32 characters of a-z, 0-9, _ or -"},
      {config_text("[agents.a]\ntoken = \"0123456789abcdef\"\ntoken_env = \"X\""),
       "agent a: set token or token_env, not both"},
      {config_text("[agents.a]\ntoken_env = \"TALVO_TEST_UNSET\""), "agent a: TALVO_TEST_UNSET is not set"},
      {config_text("[agents.a]\ntoken_env = \"TALVO_TEST_TOKEN\""), "agent a: tokens must be at least 16 characters"},
      {config_text("[agents.a]\ntoken = \"0123456789abcde\""), "agent a: tokens must be at least 16 characters"},
      {config_text("[agents.a]\ndaily_cap_usd = \"1.2.3\""), "agent a: daily_cap_usd: malformed amount: 1.2.3"},
      {config_text("[agents.a]\ntoken = \"0123456789abcdef\"\n[agents.b]\ntoken = \"0123456789abcdef\""),
       "two agents share a token"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.text), c.chain) << c.text;

  // A blank gateway_url fails with the bare key name as its message and one cause. An empty proxy
  // fails with "proxy " followed by the empty value.
  auto empty_url = load(config_text("", "\" \"")).error();
  EXPECT_EQ(empty_url.message(), "gateway_url");
  EXPECT_EQ(empty_url.causes().size(), 1u);
  EXPECT_EQ(load(config_text("proxy = \"\"")).error().message(), "proxy ");
}

TEST_F(LoadConfig, AcceptedValuesAndTheirNormalForms) {
  token_.set("from-the-environment");
  // The gateway URL is given padded, with trailing slashes and an uppercase 0X vault address, to
  // show each is normalized or accepted.
  auto config = load(config_text(
      "listen = \"127.5.5.5:0\"\nproxy = \"http://proxy.example:3128\"\nallowed_hosts = [\"ExAmple.COM\", \" X \"]\n"
      "tee_pcr0 = [\"0x" +
          std::string(96, 'A') +
          "\"]\ntee_pccs_url = \" https://pccs.example/x/ \"\n"
          "idle_receipt_seconds = 0\n[[redaction.custom]]\nname = \"a-z_09\"\npattern = \"x\"\n"
          "[agents.a]\ntoken_env = \"TALVO_TEST_TOKEN\"\ndaily_cap_usd = \"2.5\"\nhard_cap = false\npolicy = "
          "\"p.wasm\"\n"
          "[agents.b]\n",
      "\"  https://gateway.example/api///  \"", "\"0X" + std::string(40, 'A') + "\""));
  ASSERT_TRUE(config) << config.error().chain_text();
  EXPECT_EQ(config->listen.to_string(), "127.5.5.5:0");
  EXPECT_EQ(config->gateway_url, "https://gateway.example/api");
  EXPECT_EQ(config->deployment.chain_id, 8453u);
  // Forty A digits decode to twenty bytes of 0xAA.
  talvo::protocol::Address all_aa;
  all_aa.fill(0xAA);
  EXPECT_EQ(config->deployment.vault, all_aa);
  EXPECT_EQ(config->proxy, std::optional<std::string>("http://proxy.example:3128"));
  // Host names are lowercased but not trimmed, so " X " becomes " x ".
  EXPECT_EQ(config->allowed_hosts, (std::vector<std::string>{"example.com", " x "}));
  EXPECT_EQ(config->tee_pcr0.size(), 1u);
  EXPECT_EQ(config->tee_pccs_url, "https://pccs.example/x");
  // An idle_receipt_seconds of 0 comes out as one second.
  EXPECT_EQ(config->idle_receipt, Seconds(1));
  // With no key_file or state_file, the defaults session.key and state.json sit in the
  // configuration file's folder.
  EXPECT_EQ(config->key_file, dir_.path() / "session.key");
  EXPECT_EQ(config->state_file, dir_.path() / "state.json");
  ASSERT_EQ(config->agents.size(), 3u);
  // "2.5" dollars becomes 2500000 micro-dollars, the token comes from the environment, and policy
  // resolves against the configuration folder.
  EXPECT_EQ(config->agents.at("a"), (AgentConfig{"a", "from-the-environment", talvo::protocol::MicroUsd(2500000), false,
                                                 dir_.path() / "p.wasm"}));
  EXPECT_EQ(config->agents.at("b"), (AgentConfig{"b", std::nullopt, std::nullopt, true, std::nullopt}));
  // An agent named default is added alongside a and b, with a hard cap and no token.
  EXPECT_EQ(config->agents.at("default"), (AgentConfig{"default", std::nullopt, std::nullopt, true, std::nullopt}));

  auto defaults = load(config_text(""));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->tee_pccs_url, kDefaultPccsUrl);
  EXPECT_EQ(defaults->idle_receipt, Seconds(30));

  // A configured default agent replaces the added one, so only one default exists and it keeps its
  // own settings.
  auto configured_default = load(config_text("[agents.default]\ntoken = \"0123456789abcdef\"\nhard_cap = false"));
  ASSERT_TRUE(configured_default);
  EXPECT_EQ(configured_default->agents.at("default"),
            (AgentConfig{"default", "0123456789abcdef", std::nullopt, false, std::nullopt}));
}

TEST_F(LoadConfig, LocalGatewayUrlsMayUsePlainHttp) {
  // Plain http is allowed for localhost in any case, for any 127.x.x.x address and for [::1], with
  // or without a port.
  for (const char* url : {"http://LOCALHOST", "http://localhost:8080", "http://127.9.9.9", "http://127.0.0.1:1",
                          "http://[::1]", "http://[::1]:80"})
    EXPECT_EQ(chain(config_text("", std::string("\"") + url + "\"")), "loaded") << url;
}

TEST_F(LoadConfig, ListenAddressesThatStayOnTheMachine) {
  for (const char* listen : {"127.0.0.1:9090", "127.255.0.1:1", "[::1]:9090"})
    EXPECT_EQ(chain(config_text(std::string("listen = \"") + listen + "\"")), "loaded") << listen;
  EXPECT_EQ(chain(config_text("listen = \"0.0.0.0:9090\"\nallow_remote = true")), "loaded");
}

TEST_F(LoadConfig, PathsResolveAgainstTheConfigurationFolderOrTheProfile) {
  // HOME moves the profile folder on POSIX only; Windows asks the system, whatever the variable.
#ifdef _WIN32
  const fs::path profile = talvo::os::profile_folder().value_or(fs::path());
  const std::string absolute = "C:/abs/state.json";
#else
  const fs::path profile = dir_.path() / "home";
  const std::string absolute = "/abs/state.json";
#endif
  // ~/ expands to the profile folder and an absolute path is kept as given.
  auto config = load(config_text("key_file = \"~/keys/k\"\nstate_file = \"" + absolute + "\""));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->key_file, profile / "keys" / "k");
  EXPECT_EQ(config->state_file, fs::path(absolute));

  // A name that merely starts with ~ is an ordinary relative path under the configuration folder.
  auto tilde_name = load(config_text("key_file = \"~k\""));
  EXPECT_EQ(tilde_name->key_file, dir_.path() / "~k");

  home_.unset();
  // Without HOME the profile may still be found another way, so the error is expected only when no
  // profile folder exists.
  if (!talvo::os::profile_folder()) {
    EXPECT_EQ(chain(config_text("key_file = \"~/k\"")), "no home directory");
  }

  // A bare file name leaves relative paths relative to the working directory.
  fs::path cwd = fs::current_path();
  // The working directory is restored before any assertion, so a failure cannot leave it changed
  // for later tests.
  fs::current_path(dir_.path());
  write(config_text(""), "bare.toml");
  auto bare = load_config("bare.toml");
  fs::current_path(cwd);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key_file, fs::path("session.key"));
}

}  // namespace
}  // namespace talvo::clientd
