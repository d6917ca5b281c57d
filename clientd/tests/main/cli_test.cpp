/*
 * Tests parse_cli by giving it argument vectors and capturing both of its output streams. Each
 * case checks either the parsed Cli, meaning the config path and the command, or the CliExit
 * status together with the text written to standard output and standard error. The fixture clears
 * TALVO_CLIENTD_CONFIG for every test, so the environment supplies a config path only where a test
 * sets it. Help and version exit with status 0 and print on out; refused command lines exit with
 * status 2 and print only on err.
 */
#include "main/cli.h"

#include <talvo/testing/scoped_env.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace talvo::clientd {
namespace {

// Everything one parse_cli call yields: either a parsed command line or an exit request, plus the
// text written to each stream.
struct Parsed {
  std::variant<Cli, CliExit> result;
  std::string out;
  std::string err;
};

// Prepends the program name as argv[0] so tests list only the real arguments; args.data() serves
// as argv and stays valid for the whole call.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "talvo-clientd");
  std::ostringstream out, err;
  auto result = parse_cli(static_cast<int>(args.size()), args.data(), out, err);
  return {result, out.str(), err.str()};
}

// When parsing did not yield a Cli, this records a failure with the error text and returns a
// default Cli, so the caller's comparison fails instead of std::get throwing.
Cli cli_of(std::vector<const char*> args) {
  auto parsed = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<Cli>(parsed.result)) << parsed.err;
  return std::holds_alternative<Cli>(parsed.result) ? std::get<Cli>(parsed.result) : Cli{};
}

class CliTest : public ::testing::Test {
 protected:
  // Starts each test with the config variable unset; a test that needs it calls set().
  talvo::testing::ScopedEnv config_env_{"TALVO_CLIENTD_CONFIG", std::nullopt};
};

TEST_F(CliTest, NoArgumentsMeansNoCommandAndNoConfig) { EXPECT_EQ(cli_of({}), Cli{}); }

// The option is accepted before, after or between the subcommand words, and in both the separate
// and the "=" form. With the variable set, an explicit --config still wins; the variable supplies
// the path only when the option is absent, as the last check shows.
TEST_F(CliTest, ConfigIsGlobalAndTheOptionBeatsTheEnvironment) {
  Cli expected{std::filesystem::path("a.toml"), Command{KeysCommand{KeysShow{}}}};
  EXPECT_EQ(cli_of({"--config", "a.toml", "keys", "show"}), expected);
  EXPECT_EQ(cli_of({"keys", "show", "--config", "a.toml"}), expected);
  EXPECT_EQ(cli_of({"keys", "--config=a.toml", "show"}), expected);
  config_env_.set("env.toml");
  EXPECT_EQ(cli_of({"keys", "show", "--config", "a.toml"}), expected);
  EXPECT_EQ(cli_of({"--config", "a.toml", "keys", "show"}), expected);
  EXPECT_EQ(cli_of({"run"}).config, std::filesystem::path("env.toml"));
}

TEST_F(CliTest, KeysNewOptions) {
  // KeysNew is built as master, key file, force; options that are not given stay nullopt or false.
  Command force_only{KeysCommand{KeysNew{std::nullopt, std::nullopt, true}}};
  EXPECT_EQ(cli_of({"keys", "new", "--force"}).command, force_only);
  Command both{KeysCommand{KeysNew{"0xab", std::filesystem::path("k.key"), false}}};
  EXPECT_EQ(cli_of({"keys", "new", "--master", "0xab", "--key-file", "k.key"}).command, both);
  EXPECT_EQ(cli_of({"run"}).command, Command{RunCommand{}});
}

TEST_F(CliTest, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  auto version = parse({"--version"});
  EXPECT_EQ(std::get<CliExit>(version.result).status, 0);
  EXPECT_EQ(version.out, "talvo-clientd 0.4.0\n");
  EXPECT_EQ(parse({"-V"}).out, "talvo-clientd 0.4.0\n");

  // -h gives the short help line, and --help gives the long description plus option defaults.
  auto short_help = parse({"-h"});
  EXPECT_NE(short_help.out.find("Talvo local daemon\n"), std::string::npos);
  auto long_help = parse({"--help"});
  EXPECT_NE(long_help.out.find(
                "Talvo local daemon: redacts, signs and meters AI agent requests before they leave the machine"),
            std::string::npos);
  EXPECT_NE(long_help.out.find("Configuration file [default: ~/.talvo/clientd.toml]"), std::string::npos);

  // Three spellings of asking for help on "keys new": the help command, help under keys, and
  // --help after the subcommand. All must print the same subcommand help with status 0.
  for (auto args :
       {std::vector<const char*>{"help", "keys", "new"}, {"keys", "help", "new"}, {"keys", "new", "--help"}}) {
    auto help = parse(args);
    EXPECT_EQ(std::get<CliExit>(help.result).status, 0);
    EXPECT_NE(help.out.find("Replace an existing key file"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Master owner address [default: `master` from the configuration]"), std::string::npos);
  }
  EXPECT_NE(parse({"help"}).out.find("Manage the sub-account session key"), std::string::npos);
}

TEST_F(CliTest, RefusedCommandLinesEndWithStatusTwo) {
  // Refused cases: an unknown word or flag, --config with no value, keys followed by a word it
  // does not take, -V below the top level, an extra positional argument, help for an unknown
  // command, and a word after run.
  for (auto args : std::vector<std::vector<const char*>>{{"bogus"},
                                                         {"--bogus"},
                                                         {"--config"},
                                                         {"keys", "--config", "x"},
                                                         {"keys", "new", "-V"},
                                                         {"keys", "show", "extra"},
                                                         {"help", "nope"},
                                                         {"run", "keys"}}) {
    auto parsed = parse(args);
    // ASSERT stops the iteration before std::get runs on a Cli result; the message names only the
    // first argument.
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed.result)) << args[0];
    EXPECT_EQ(std::get<CliExit>(parsed.result).status, 2) << args[0];
    EXPECT_FALSE(parsed.err.empty());
    EXPECT_TRUE(parsed.out.empty());
  }
}

// Unlike an explicit help request, a bare "keys" prints the keys help, with its subcommand list,
// to standard error and exits with usage status 2.
TEST_F(CliTest, BareKeysPrintsTheHelpOfKeysAsAUsageError) {
  auto parsed = parse({"keys"});
  EXPECT_EQ(std::get<CliExit>(parsed.result).status, 2);
  EXPECT_NE(parsed.err.find("Create a session key and print the sub-account to spawn for it"), std::string::npos);
  EXPECT_TRUE(parsed.out.empty());
}

}  // namespace
}  // namespace talvo::clientd
