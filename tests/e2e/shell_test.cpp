// The daemon shell through the real binary: exit statuses, the error form on standard error and
// the keys commands, each run with a temporary HOME.
#include <talvo/os/profile.h>
#include <talvo/testing/process.h>
#include <talvo/testing/system_text.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using talvo::testing::FileFailure;
using talvo::testing::system_text;

// The cause lines of the error form for a failure of the system.
std::string caused_by(FileFailure failure) { return "\n\nCaused by:\n    " + system_text(failure) + "\n"; }

// What one run of the binary left behind: its exit status and the full text it wrote to standard
// output and standard error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file in binary mode, so line endings and non-UTF-8 bytes reach the comparisons
// unchanged.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own temporary folder, and the binary runs with that folder as its working
// directory, so relative names such as bad.toml or cfg/clientd.toml resolve inside it.
class Binary : public ::testing::Test {
 protected:
  // Creates the empty HOME every run points at, so the profile exists but holds no .talvo
  // configuration.
  void SetUp() override { fs::create_directories(home()); }

  fs::path home() const { return dir_.path() / "home"; }

  // The daemon's profile folder: HOME on POSIX; on Windows the user's profile as the system
  // gives it (the environment does not move it), the same for the test as for the daemon.
  fs::path profile() const {
#ifdef _WIN32
    // When the system gives no profile folder, the test fails here and an empty path comes back,
    // onto which the callers still join names.
    auto folder = talvo::os::profile_folder();
    EXPECT_TRUE(folder);
    return folder.value_or(fs::path());
#else
    return home();
#endif
  }

  // Runs the binary with `args` in the test's folder, with HOME, PATH and `env` as its whole
  // environment.
  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Appended after the caller's entries; a variable such as TALVO_CLIENTD_CONFIG reaches the
    // child only through `env`.
    env.push_back("HOME=" + home().string());
    env.push_back("PATH=/usr/bin:/bin");
    // Both streams go to fixed files in the test folder, overwritten by each run and read back
    // only after the child has exited.
    fs::path out = dir_.path() / "stdout", err = dir_.path() / "stderr";
    auto child = talvo::testing::Child::start(TALVO_CLIENTD_BINARY, {std::move(args), env, dir_.path(), out, err});
    int status = child.wait();
    return {status, slurp(out), slurp(err)};
  }

  // A valid configuration at `name` in the test's folder, with `extra` lines appended.
  fs::path write_config(const fs::path& name, const std::string& extra = "") {
    return dir_.write(name,
                      "gateway_url = \"https://gateway.example\"\nchain_id = 84532\n"
                      "vault = \"0x1111111111111111111111111111111111111111\"\n"
                      "master = \"0x2222222222222222222222222222222222222222\"\n" +
                          extra);
  }

  const talvo::testing::TempDir dir_;
};

// Gives the rest of the line after the first occurrence of `label`, or "" when the label is
// absent. For "Sub-account:           0xab\n" and that label it gives "0xab"; with no newline
// after the value, find gives npos and substr clamps to the end of the text.
std::string line_value(const std::string& text, const std::string& label) {
  std::size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// Version and help exit with 0. Each refused command line exits with 2 and writes nothing to
// standard output: an unknown command, --config with no value, and keys followed by --config.
TEST_F(Binary, HelpVersionAndRefusedCommandLines) {
  Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "talvo-clientd 0.4.0\n");
  EXPECT_EQ(run({"-h"}).status, 0);
  EXPECT_EQ(run({"help", "keys"}).status, 0);
  for (auto args : std::vector<std::vector<std::string>>{{"bogus"}, {"--config"}, {"keys", "--config", "x"}}) {
    Outcome refused = run(args);
    EXPECT_EQ(refused.status, 2) << args[0];
    EXPECT_TRUE(refused.out.empty());
    EXPECT_FALSE(refused.err.empty());
  }
  // keys alone is a usage error too: status 2, with the text for its subcommands on standard
  // error.
  Outcome keys = run({"keys"});
  EXPECT_EQ(keys.status, 2);
  EXPECT_NE(keys.err.find("Print the session key's public half and its sub-account"), std::string::npos);
}

TEST_F(Binary, RunReportsTheMissingDefaultConfigurationWithItsCause) {
  const fs::path default_config = profile() / ".talvo" / "clientd.toml";
  // On Windows the profile is the user's real one, and a configuration there would change the
  // error, so the test stops instead.
  ASSERT_FALSE(fs::exists(default_config)) << "the test needs a profile without a configuration";
  Outcome outcome = run({});
  EXPECT_EQ(outcome.status, 1);
  // The empty HOME has no .talvo folder, so the expected cause is a missing folder, and the path
  // is shown in full as built from the profile.
  EXPECT_EQ(outcome.err, "Error: reading " + default_config.string() + caused_by(FileFailure::MissingFolder));
  EXPECT_TRUE(outcome.out.empty());
}

TEST_F(Binary, TheEnvironmentNamesTheConfigurationUnlessTheOptionDoes) {
  // With no --config the variable names the file, relative to the working directory; that folder
  // exists, so the cause is a missing file.
  EXPECT_EQ(run({"run"}, {"TALVO_CLIENTD_CONFIG=env.toml"}).err,
            "Error: reading env.toml" + caused_by(FileFailure::MissingFile));
  // --config wins over the variable, so the error names opt.toml.
  EXPECT_EQ(run({"run", "--config", "opt.toml"}, {"TALVO_CLIENTD_CONFIG=env.toml"}).err,
            "Error: reading opt.toml" + caused_by(FileFailure::MissingFile));
}

TEST_F(Binary, ConfigurationErrorsPrintTheTomlReportIndented) {
  dir_.write("bad.toml", "# ✓ checked\nchain_id = \"✓1\"\n");
  Outcome outcome = run({"--config", "bad.toml", "keys", "show"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: parsing clientd config\n\nCaused by:\n"
            "    TOML parse error at line 2, column 12\n"
            "      |\n"
            "    2 | chain_id = \"✓1\"\n"
            "      |            ^^^^^^\n"
            "    invalid type: string \"✓1\", expected u64\n");
}

TEST_F(Binary, BadInputGivesAClearErrorEachTime) {
  // A lone \xe9 byte is not valid UTF-8, so the failure comes in reading the file, before any TOML
  // parsing.
  dir_.write("latin1.toml", "gateway_url = \"caf\xe9\"\n");
  EXPECT_EQ(run({"--config", "latin1.toml"}).err,
            "Error: reading latin1.toml\n\nCaused by:\n    stream did not contain valid UTF-8\n");

  // Ten mebibytes of 'x' with every seventh byte replaced by its index modulo 251 (index 0 gives
  // 0, index 7 gives 7, index 252 gives 1), so NUL and other control bytes appear; only the status
  // and the "Error: " prefix are checked.
  std::string garbage(10 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < garbage.size(); i += 7) garbage[i] = static_cast<char>(i % 251);
  dir_.write("garbage.toml", garbage);
  Outcome noise = run({"--config", "garbage.toml"});
  EXPECT_EQ(noise.status, 1);
  EXPECT_EQ(noise.err.rfind("Error: ", 0), 0u);

  // 50,000 nested arrays; the expected result is an ordinary parse error with status 1.
  dir_.write("deep.toml", "x = " + std::string(50000, '[') + std::string(50000, ']') + "\n");
  Outcome deep = run({"--config", "deep.toml"});
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.err.rfind("Error: parsing clientd config\n", 0), 0u);

  // A folder named like a configuration: reading it fails with the folder-as-file cause even
  // though keys new was given a --master.
  fs::create_directories(dir_.path() / "folder.toml");
  EXPECT_EQ(run({"--config", "folder.toml", "keys", "new", "--master", std::string(40, '0')}).err,
            "Error: reading folder.toml" + caused_by(FileFailure::FolderAsFile));

  // key_file names a folder relative to the working directory, and keys show reports it with the
  // hint to create a key.
  write_config("c.toml", "key_file = \"keydir\"\n");
  fs::create_directories(dir_.path() / "keydir");
  Outcome key_folder = run({"--config", "c.toml", "keys", "show"});
  EXPECT_EQ(key_folder.status, 1);
  EXPECT_EQ(key_folder.err, "Error: reading the session key keydir (create one with `talvo-clientd keys new`)" +
                                caused_by(FileFailure::FolderAsFile));
}

TEST_F(Binary, KeysNewWithoutConfigurationNeedsMaster) {
  // none/ does not exist, so there is no configuration to take the master owner from.
  Outcome outcome = run({"--config", "none/clientd.toml", "keys", "new"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Error: pass --master (no configuration at none/clientd.toml)\n");
  // Only 38 hex digits after 0x, so the value is refused for its length.
  Outcome bad_master = run({"--config", "none/clientd.toml", "keys", "new", "--master", "0x" + std::string(38, 'a')});
  EXPECT_EQ(bad_master.err, "Error: --master\n\nCaused by:\n    invalid string length\n");
  // Neither failed keys new creates the configuration's folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "none"));
}

TEST_F(Binary, KeysNewThenShowAgreeAndASecondNewNeedsForce) {
  // Upper-case prefix and digits; the output is expected to show the master in lower case.
  const std::string master = "0X" + std::string(40, 'A');
  Outcome created = run({"--config", "cfg/clientd.toml", "keys", "new", "--master", master});
  ASSERT_EQ(created.status, 0) << created.err;
  // With no configuration, the key is written beside the configuration path as cfg/session.key,
  // creating cfg.
  fs::path key_path = dir_.path() / "cfg" / "session.key";
  std::string key_text = slurp(key_path);
  // 65 bytes: 64 lower-case hex digits and a newline. find_first_not_of landing at 64 means the
  // first byte that is not a digit is the final newline.
  ASSERT_EQ(key_text.size(), 65u);
  EXPECT_EQ(key_text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(key_text.back(), '\n');
  // The key file's path as the system writes it: cfg\session.key on Windows.
  const std::string shown_key = (fs::path("cfg") / "session.key").string();
  EXPECT_EQ(created.out.substr(0, created.out.find('\n') + 1),
            "Session key written to " + shown_key + " (keep this file private).\n");
  EXPECT_EQ(line_value(created.out, "Master owner:          "), "0x" + std::string(40, 'a'));
  // Without a configuration, the printed command has a <vault> placeholder and the mainnet RPC
  // URL; the run with a configuration further down expects the vault address and the sepolia URL
  // instead.
  EXPECT_NE(created.out.find("  cast send <vault> \"depositAndSpawn(bytes32,uint256)\" "), std::string::npos);
  EXPECT_NE(created.out.find("--rpc-url https://mainnet.base.org --account <master keystore>\n"), std::string::npos);
  std::string public_key = line_value(created.out, "Session key (bytes32): ");
  // 66 characters: 0x and 64 hex digits.
  EXPECT_EQ(public_key.size(), 66u);

  // The same command again fails and leaves the key file byte for byte as it was.
  Outcome again = run({"--config", "cfg/clientd.toml", "keys", "new", "--master", master});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: " + shown_key + " already exists; pass --force to replace it\n");
  EXPECT_TRUE(again.out.empty());
  EXPECT_EQ(slurp(key_path), key_text);

  // --force writes a new key, so both the public key and the sub-account change.
  Outcome forced = run({"--config", "cfg/clientd.toml", "keys", "new", "--master", master, "--force"});
  ASSERT_EQ(forced.status, 0);
  EXPECT_NE(slurp(key_path), key_text);
  EXPECT_NE(line_value(forced.out, "Session key (bytes32): "), public_key);
  EXPECT_NE(line_value(forced.out, "Sub-account:           "), line_value(created.out, "Sub-account:           "));

  // With a configuration: show prints the same key and sub-account as the new that made it.
  write_config("cfg/clientd.toml");
  // No --master is given, since the configuration just written supplies it, and the options follow
  // the subcommand.
  Outcome made = run({"keys", "new", "--force", "--config", "cfg/clientd.toml"});
  ASSERT_EQ(made.status, 0) << made.err;
  Outcome shown = run({"keys", "show"}, {"TALVO_CLIENTD_CONFIG=cfg/clientd.toml"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.find("Session key written"), std::string::npos);
  // Everything new printed after its first line, the written-to notice, must equal what show
  // prints.
  EXPECT_EQ(made.out.substr(made.out.find('\n') + 1), shown.out);
  EXPECT_NE(shown.out.find("cast send 0x1111111111111111111111111111111111111111 "), std::string::npos);
  EXPECT_NE(shown.out.find("--rpc-url https://sepolia.base.org "), std::string::npos);
  EXPECT_EQ(line_value(shown.out, "Master owner:          "), "0x2222222222222222222222222222222222222222");
}

TEST_F(Binary, KeyFileOptionExpandsTheProfileFolder) {
  // A name of this test's own, as the profile may be the user's real one (on Windows).
  const std::string folder = ".talvo-test-" + dir_.path().filename().string();
  // ~/ in --key-file expands to the profile folder, not the working directory, so the expected
  // path is built from profile().
  Outcome outcome = run(
      {"--config", "x.toml", "keys", "new", "--master", std::string(40, '0'), "--key-file", "~/" + folder + "/s.key"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // 65 bytes, the same key format as above.
  EXPECT_EQ(slurp(profile() / folder / "s.key").size(), 65u);
  // Removed by hand, because on Windows the folder lies outside the temporary folder.
  fs::remove_all(profile() / folder);
}

TEST_F(Binary, RunStopsWithTheSetUpsErrorUnchanged) {
  // The configuration names a state file but no key file, so the default session.key in the
  // working directory is looked for and is missing.
  write_config("clientd.toml", "state_file = \"state.json\"\n");
  Outcome no_key = run({"--config", "clientd.toml"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err, "Error: reading the session key session.key (create one with `talvo-clientd keys new`)" +
                            caused_by(FileFailure::MissingFile));
  // keys new takes the master from the configuration, so no --master is needed.
  ASSERT_EQ(run({"--config", "clientd.toml", "keys", "new"}).status, 0);
  // A state file that is not JSON stops the set-up before any traffic to the gateway.
  dir_.write("state.json", "{");
  // An explicit run reaches the same set-up as the bare command line above; only the error's
  // prefix is checked, not the JSON parser's cause text.
  Outcome bad_state = run({"--config", "clientd.toml", "run"});
  EXPECT_EQ(bad_state.status, 1);
  EXPECT_EQ(bad_state.err.rfind("Error: parsing state.json\n\nCaused by:\n", 0), 0u) << bad_state.err;
}

}  // namespace
