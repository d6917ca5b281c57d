// setup_server's stops and warnings, each with its exact text, and what a set-up that succeeded
// hands over.
#include "daemon_fixture.h"

#include "server/setup.h"
#include "tee/attestation.h"

#include <talvo/gateway_sim_testing/http_call.h>

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <vector>

namespace talvo::clientd {
namespace {

using namespace server_testing;
using gateway_sim_testing::InProcessSimulator;

// The messages of the log lines that carry `level`, in order, without the time stamp.
std::vector<std::string> messages(const std::string& log, std::string_view level) {
  // Splits the log at each newline, with the last line kept even if it has no newline; it keeps
  // only lines from the server target at `level` and drops everything up to and including the
  // marker. For example, "<time>  WARN talvo_clientd::server: prices not loaded yet" with level "
  // WARN" gives "prices not loaded yet".
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const std::string marker = std::string(level) + " talvo_clientd::server: ";
    const std::size_t start = line.find(marker);
    if (start == std::string::npos) continue;
    std::string rest = line.substr(start + marker.size());
    found.push_back(rest);
  }
  return found;
}

// `rfind` from position 0 matches only at the start: starts("abc", "ab") is true, and
// starts("xab", "ab") is false.
bool starts(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Warning texts shared by the setup table and the attestation table, so both expect the same
// wording.
constexpr std::string_view kNoTee = "the gateway is not attested to run in a TEE; its operator could read requests";
constexpr std::string_view kNoAttestation = "continuing without an attestation";
constexpr std::string_view kNoPrices = "prices not loaded yet; will retry on the first request";

// OtherChain runs the simulator for chain 1 while the daemon is configured for chain 84532;
// Unreachable points the daemon at a closed port.
enum class GatewayKind { Simulator, OtherChain, Unreachable };

// An empty `stop` means setup must succeed.
struct SetupCase {
  std::string name;
  std::string extra_config;
  GatewayKind gateway = GatewayKind::Simulator;
  // The default does nothing; a case uses `prepare` to damage the daemon's files before the config
  // is built.
  std::function<void(DaemonFixture&)> prepare = [](DaemonFixture&) {};
  std::string stop;  // the whole error chain, or its beginning with `stop_prefix`
  bool stop_prefix = false;
  std::vector<std::string> warnings;  // each the beginning of a warning line, in order
};

TEST(SetupServer, StopsAndWarningsInTheirOrderWithTheirTexts) {
  // The listener of "a listen address in use" holds its port for the whole table.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string taken_port = std::to_string(taken.local_endpoint().port());
  // A port that nothing listens on: connections to it are refused at once.
  std::string closed_port;
  {
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed_port = std::to_string(closed.local_endpoint().port());
  }

  // Under require_tee the pcr0 pin is 96 hex characters, one 48-byte hash. The warnings of an
  // unreachable gateway come in this order: attestation, then TEE, then prices. A busy listen port
  // still logs the no-TEE warning first, so the attestation is judged before the bind.
  const std::vector<SetupCase> cases = {
      {"served by a gateway that attests no TEE", "", GatewayKind::Simulator, {}, "", false, {std::string(kNoTee)}},
      {"no TEE under require_tee",
       "require_tee = true\ntee_pcr0 = [\"" + std::string(96, 'a') + "\"]\n",
       GatewayKind::Simulator,
       {},
       "the gateway does not attest to running in a TEE (require_tee = true)",
       false,
       {}},
      {"an unreachable gateway goes on",
       "",
       GatewayKind::Unreachable,
       {},
       "",
       false,
       {std::string(kNoAttestation) + " error=could not fetch the gateway's attestation: ", std::string(kNoTee),
        std::string(kNoPrices) + " error=could not load the gateway's prices: "}},
      {"an unreachable gateway under require_tee",
       "require_tee = true\ntee_pcr0 = [\"" + std::string(96, 'a') + "\"]\n",
       GatewayKind::Unreachable,
       {},
       "could not fetch the gateway's attestation: ",
       true,
       {}},
      {"prices of another deployment do not stop it",
       "",
       GatewayKind::OtherChain,
       {},
       "",
       false,
       {std::string(kNoTee), std::string(kNoPrices) + " error=could not load the gateway's prices: the gateway serves "
                                                      "chain 1 vault 0x1111111111111111111111111111111111111111, but "
                                                      "this daemon is configured for chain 84532 vault "
                                                      "0x1111111111111111111111111111111111111111"}},
      {"no session key",
       "",
       GatewayKind::Simulator,
       [](DaemonFixture& daemon) { fs::remove(daemon.key_file()); },
       "reading the session key ",
       true,
       {}},
      {"a state file that is not JSON",
       "",
       GatewayKind::Simulator,
       [](DaemonFixture& daemon) { daemon.dir().write("state/state.json", "{"); },
       "parsing ",
       true,
       {}},
      {"a custom pattern that does not compile",
       "[redaction]\ncustom = [{name = \"bad\", pattern = \"(\"}]\n",
       GatewayKind::Simulator,
       {},
       "redaction bad: ",
       true,
       {}},
      {"a policy file that is missing",
       "[agents.default]\npolicy = \"missing.wasm\"\n",
       GatewayKind::Simulator,
       {},
       "reading policy ",
       true,
       {}},
      {"a listen address in use",
       "",
       GatewayKind::Simulator,
       {},
       "cannot bind 127.0.0.1:" + taken_port,
       true,
       {std::string(kNoTee)}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture daemon;
    gateway_sim::SimulatorOptions options = daemon.simulator_options();
    // Only the chain id differs; the vault address stays the same, as the expected warning text
    // shows.
    if (c.gateway == GatewayKind::OtherChain) options.deployment.chain_id = 1;
    InProcessSimulator simulator(options);
    std::string url = "http://127.0.0.1:" + std::to_string(simulator.endpoint().port());
    // A simulator still runs for Unreachable, but the daemon is sent to the closed port instead.
    if (c.gateway == GatewayKind::Unreachable) url = "http://127.0.0.1:" + closed_port;
    if (c.prepare) c.prepare(daemon);
    std::string extra = c.extra_config;
    auto config = daemon.config(url, extra);
    ASSERT_TRUE(config) << config.error().chain_text();
    // Only this case is matched by name; the others keep the listen port the fixture gave them.
    if (c.name == "a listen address in use") config->listen.port = taken.local_endpoint().port();

    // The capture covers only setup, so each case sees only its own log lines.
    LogCapture capture;
    auto outcome = daemon.setup(std::move(*config));
    const std::string log = capture.take();
    if (c.stop.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().chain_text();
    } else {
      ASSERT_FALSE(outcome);
      if (c.stop_prefix)
        EXPECT_PRED2(starts, outcome.error().chain_text(), c.stop);
      else
        EXPECT_EQ(outcome.error().chain_text(), c.stop);
    }
    // The count must match exactly, so an extra or missing warning fails even if the others match.
    // Each line is compared by prefix because some end in error text from the system.
    const auto warned = messages(log, " WARN");
    ASSERT_EQ(warned.size(), c.warnings.size()) << log;
    for (std::size_t i = 0; i < warned.size(); ++i) EXPECT_PRED2(starts, warned[i], c.warnings[i]);
  }
}

TEST(SetupServer, HandsOverTheBoundPortTheLoadedTotalsAndRunningTasks) {
  DaemonFixture daemon;
  InProcessSimulator simulator(daemon.simulator_options());
  const std::string sub_account = protocol::format_address(daemon.sub_account());
  // The deployment matches the fixture's configuration, so the file loads. Its totals map in order
  // onto LedgerTotals (verified 7, acknowledged 5, abandoned 3, last_sent 2), and the agent
  // "gone", which is not configured, still keeps its 9 micro-dollars.
  daemon.dir().write("state/state.json", R"({"deployment": "84532:0x1111111111111111111111111111111111111111",
    "sub_account": ")" + sub_account + R"(", "verified": "7", "acknowledged": "5", "abandoned": 3,
    "last_sent": "2", "agents": {"gone": {"day": "2026-01-01", "spent_micros": "9"}}})");
  auto config = daemon.config("http://127.0.0.1:" + std::to_string(simulator.endpoint().port()));
  ASSERT_TRUE(config);
  LogCapture capture;
  ASSERT_TRUE(daemon.setup(std::move(*config)));
  capture.take();

  RunningServer& running = daemon.running();
  EXPECT_NE(running.local_addr.port(), 0);
  // Three background tasks in addition to the serving task.
  EXPECT_EQ(running.tasks.size(), 3u);
  EXPECT_EQ(running.state->ledger->totals(),
            (LedgerTotals{protocol::Wei{7}, protocol::Wei{5}, protocol::Wei{3}, protocol::Wei{2}}));
  EXPECT_TRUE(running.state->prices->entry().has_value());
  // The simulator attests nothing, so no attestation is stored.
  EXPECT_FALSE(running.state->attestation->get().has_value());
  EXPECT_EQ(snapshot_spend(*running.state->agents).at("gone").spent_micros, protocol::MicroUsd{9});

  // A real HTTP request to the bound port, with a loopback Host so the guard lets it through.
  auto health = gateway_sim_testing::call(running.local_addr, {"GET", "/healthz", {{"host", "localhost"}}, ""});
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  // Copies of the tasks are taken before stop; the checks after stop use these copies.
  const std::vector<Task> tasks = running.tasks;
  const Task serve = running.serve;
  EXPECT_FALSE(serve.finished());
  daemon.stop();
  EXPECT_TRUE(serve.finished());
  for (const Task& task : tasks) EXPECT_TRUE(task.finished());
}

Json answer_of(std::string text) { return Json::parse(text); }

TEST(JudgeStartAttestation, LogsAndStopsByOutcomeAndPins) {
  Config pinned;
  // One pin of each kind; only whether each list is empty matters for the lines expected.
  pinned.tee_pcr0.push_back(protocol::Hash48{});
  pinned.tee_compose_hash.push_back(protocol::Hash32{});
  pinned.tee_os_image.push_back(protocol::Hash32{});
  // `strict` is `pinned` plus require_tee, and `open` has no pins at all.
  Config strict = pinned;
  strict.require_tee = true;
  const Config open;

  const NitroAttestation nitro{"https://tee.example:8443", {}, std::string(96, 'a'), "i-1", {}};
  TdxAttestation tdx{"https://tee.example:8443", {}, std::string(64, 'c'), std::string(64, 'd'), "UpToDate", {}, {}};
  TdxAttestation advised = tdx;
  advised.advisory_ids = {"INTEL-SA-00001", "INTEL-SA-00002"};
  // A failed fetch only warns unless require_tee is set, while an invalid attestation stops setup
  // under any config.
  const auto fetch = AttestationError::fetch(Error("connection refused"));
  const auto invalid = AttestationError::invalid(Error("the enclave attests 1, but this daemon is configured for 2"));

  // The expected lines begin after the time stamp, with the level, target, message and fields.
  const std::string nitro_info =
      " INFO talvo_clientd::server: the gateway is a verified AWS Nitro enclave; requests use TLS pinned to its "
      "attested key pcr0=" +
      std::string(96, 'a') + " tls=https://tee.example:8443";
  const std::string tdx_info =
      " INFO talvo_clientd::server: the gateway is a verified Intel TDX VM; requests use TLS pinned to its attested "
      "key compose_hash=" +
      std::string(64, 'c') + " os_image=" + std::string(64, 'd') + " tcb=UpToDate tls=https://tee.example:8443";
  const std::string no_pcr0 =
      " WARN talvo_clientd::server: tee_pcr0 is empty, so any enclave image is accepted; pin the published PCR0";
  const std::string advisories =
      " WARN talvo_clientd::server: Intel lists advisories for the gateway's platform "
      "advisories=[\"INTEL-SA-00001\", \"INTEL-SA-00002\"]";
  const std::string no_app =
      " WARN talvo_clientd::server: tee_compose_hash and tee_os_image are empty, so any app "
      "is accepted; pin the published ones";
  const std::string no_tee = " WARN talvo_clientd::server: " + std::string(kNoTee);

  struct Case {
    std::string name;
    AttestationOutcome outcome;
    const Config* config;
    std::string stop;
    std::vector<std::string> lines;
  };
  // A verified enclave passes even under require_tee, and a gateway with another provider counts
  // the same as one without a TEE.
  const std::vector<Case> cases = {
      {"nitro, pinned", Attestation::nitro(nitro), &pinned, "", {nitro_info}},
      {"nitro, no pcr0 pin", Attestation::nitro(nitro), &open, "", {nitro_info, no_pcr0}},
      {"tdx, pinned", Attestation::tdx(tdx), &strict, "", {tdx_info}},
      {"tdx with advisories, no app pin", Attestation::tdx(advised), &open, "", {tdx_info, advisories, no_app}},
      {"unattested", Attestation::unattested(), &open, "", {no_tee}},
      {"another provider", Attestation::other(answer_of(R"({"provider":"x"})")), &pinned, "", {no_tee}},
      {"another provider under require_tee",
       Attestation::other(answer_of(R"({"provider":"x"})")),
       &strict,
       "the gateway does not attest to running in a TEE (require_tee = true)",
       {}},
      {"a failed fetch goes on",
       talvo::unexpected(fetch),
       &pinned,
       "",
       {" WARN talvo_clientd::server: continuing without an attestation error=could not fetch the gateway's "
        "attestation: connection refused",
        no_tee}},
      {"a failed fetch under require_tee",
       talvo::unexpected(fetch),
       &strict,
       "could not fetch the gateway's attestation: connection refused",
       {}},
      {"a rejection always stops",
       talvo::unexpected(invalid),
       &open,
       "the gateway's enclave attestation is invalid: the enclave attests 1, but this daemon is configured for 2",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto judged = judge_start_attestation(c.outcome, *c.config);
    const std::string log = capture.take();
    if (c.stop.empty())
      EXPECT_TRUE(judged);
    else
      EXPECT_EQ(judged ? std::string() : judged.error().chain_text(), c.stop);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
      std::size_t end = log.find('\n', at);
      // Past the time stamp: the level, the target, the message and the fields.
      lines.push_back(log.substr(at, end - at).substr(log.find(' ', at) - at + 1));
      at = end + 1;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace talvo::clientd
