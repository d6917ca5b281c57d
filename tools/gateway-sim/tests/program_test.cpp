// The program: its command line, and the fixture that starts it on port 0 as the end-to-end
// tests do.
#include "sim_test_support.h"

#include <talvo/gateway_sim/options.h>
#include <talvo/gateway_sim_testing/sim_process.h>
#include <talvo/testing/temp_dir.h>

#include <sstream>

namespace talvo::gateway_sim_testing {
namespace {

// The vault is 0x followed by forty 1 digits, the hex of the test signer's vault filled with 0x11
// bytes, so the parsed deployment equals signer.deployment.
const std::vector<std::string> kDeployment{"--chain-id", "84532", "--vault", "0x" + std::string(40, '1')};

// Prepends the deployment flags, so each case below names only what it adds or leaves out.
std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> args = kDeployment;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(CommandLine, DerivesTheSubAccountFromTheMasterAndTheKey) {
  TestSigner signer = test_signer();
  std::ostringstream out, err;
  // A public key is given instead of a key file, and the sub-account must still come out as
  // test_signer derives it.
  auto parsed = gateway_sim::parse_command_line(
      with({"--master", protocol::format_address(signer.master), "--session-public-key",
            protocol::hex_lower(signer.key.public_key()), "--model", "m=1:2:100:3:4", "--listen", "[::1]:0"}),
      out, err);
  ASSERT_TRUE(parsed.options.has_value()) << err.str();
  EXPECT_EQ(parsed.options->sub_account, signer.sub_account);
  EXPECT_EQ(parsed.options->deployment, signer.deployment);
  // In "m=1:2:100:3:4", the checks below read the third number as the input-token count above
  // which long-context prices apply, and the fifth as its output price.
  const auto& price = parsed.options->models.at("m").price;
  ASSERT_TRUE(price.long_context.has_value());
  EXPECT_EQ(price.long_context->above_input_tokens, 100u);
  EXPECT_EQ(price.long_context->output_micros_per_mtok.value(), 4u);
  EXPECT_TRUE(parsed.options->listen.address().is_loopback());
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  std::string key = "--session-public-key=" + std::string(64, 'a');
  std::string master = "--master=0x" + std::string(40, '2');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case leaves out or spoils one thing. Parsing must then fail with exit status 2 and name
  // it on standard error; the last case combines --sub-account with a master and key.
  std::vector<Case> cases{
      {{master, key}, "--chain-id"},
      {with({key}), "--master"},
      {with({master}), "--session-key-file"},
      {with({master, key, "--listen", "0.0.0.0:0"}), "not a loopback address"},
      {with({master, key, "--listen", "localhost"}), "expected ADDRESS:PORT"},
      {with({master, key, "--model", "m=1"}), "expected 2 or 5 prices"},
      {with({master, key, "--model", "m=1:x"}), "invalid digit"},
      {with({"--master=0x12", key}), "--master: expected 0x and 40 hex digits"},
      {with({master, "--session-key-file", "/nonexistent/key"}), "reading the session key /nonexistent/key"},
      {with({master, key, "--sub-account", "0x" + std::string(40, '3')}), "excludes"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto parsed = gateway_sim::parse_command_line(c.args, out, err);
    EXPECT_FALSE(parsed.options.has_value());
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
  }
}

TEST(Program, StartsOnPortZeroAndServesTheDaemonsKey) {
  testing::TempDir dir;
  TestSigner signer = test_signer();
  // The key file holds the secret in hex followed by a newline.
  auto key_file = dir.write("session.key", signer.key.secret_hex() + "\n");
  auto evidence = dir.write("attestation.json", R"({"provider":"test"})");
  auto sim = SimulatorProcess::start(
      {signer.deployment, signer.master, key_file, {"--attestation", evidence.string()}, dir.path()});
  ASSERT_TRUE(sim.has_value());
  EXPECT_TRUE(sim->base_url().starts_with("http://127.0.0.1:"));
  EXPECT_NE(sim->endpoint().port(), 0);

  HttpAnswer attestation = call(sim->endpoint(), {"GET", "/v1/attestation?nonce=00", {}, {}});
  EXPECT_EQ(attestation.status, 200u);
  EXPECT_EQ(attestation.body, R"({"provider":"test"})");
  // A standing server_error for one chat request: the first chat answers 500 and the next 200.
  ASSERT_TRUE(sim->set_scenario("server_error", 1));
  EXPECT_EQ(call(sim->endpoint(), signed_call(signer, "/v1/chat/completions", chat_body("a"), {})).status, 500u);
  EXPECT_EQ(call(sim->endpoint(), signed_call(signer, "/v1/chat/completions", chat_body("b"), {})).status, 200u);

  auto records = sim->records();
  ASSERT_TRUE(records.is_object());
  // There are three records, and the third holds the body of the second chat.
  ASSERT_EQ(records["records"].size(), 3u);
  EXPECT_EQ(records["records"][2]["body"], chat_body("b"));
  // The failed chat charged nothing, so the total equals the successful chat's charge.
  EXPECT_EQ(records["cumulative_wei"], records["records"][2]["charge_wei"]);
  EXPECT_NE(sim->log().find("POST /v1/chat/completions 500"), std::string::npos) << sim->log();
  // Interrupting the program as Ctrl-C does must end it with status 0.
  EXPECT_EQ(sim->stop(), 0);
}

}  // namespace
}  // namespace talvo::gateway_sim_testing
