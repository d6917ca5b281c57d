/*
 * Brings the daemon up inside one coroutine. It loads the session key and the saved state, builds
 * the gateway link, the redactor and the agent table, runs and judges the attestation check, binds
 * the listener, and then assembles the shared AppState. Each fallible step goes through
 * TALVO_CO_TRY, so the first failure returns its error and no later step runs. One ShutdownSender
 * feeds a single receiver that is copied into the state-save, idle-receipt, re-attestation and
 * serve tasks, and the sender comes back in RunningServer together with the tasks so the caller
 * can stop them. judge_start_attestation turns the check's outcome into either a stop or logged
 * lines.
 */
#include "server/setup.h"

#include "base/logging.h"
#include "base/runtime.h"
#include "config/key_file.h"
#include "redact/redact.h"
#include "server/local_api.h"
#include "server/receipt_tasks.h"
#include "server/serve.h"
#include "server/state_save.h"
#include "state/state_file.h"
#include "tee/attestation_check.h"

#include <talvo/protocol/types.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace talvo::clientd {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Log target shared by every line this file writes.
constexpr std::string_view kTarget = "talvo_clientd::server";

void warn(std::string_view message, std::initializer_list<logging::Field> fields = {}) {
  logging::log(logging::Level::warn, kTarget, message, fields);
}

// The advisory ids as a bracketed list of quoted texts: ["INTEL-SA-00001", "INTEL-SA-00002"].
std::string advisory_list(const std::vector<std::string>& ids) {
  // Each id is dumped as a JSON string, so quotes and backslashes inside an id are escaped; ids
  // {"a","b"} give ["a", "b"].
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += nlohmann::json(ids[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text + "]";
}

// An IPv4 address uses only the first four bytes. An IPv6 address copies all sixteen and passes
// the zone as the scope id.
tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (!address.is_v6) {
    const asio::ip::address_v4::bytes_type bytes{address.bytes[0], address.bytes[1], address.bytes[2],
                                                 address.bytes[3]};
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = address.bytes[i];
  return {asio::ip::address_v6(bytes, address.zone), address.port};
}

std::vector<RedactionPattern> configured_patterns(const RedactionFile& redaction) {
  std::vector<RedactionPattern> patterns;
  patterns.reserve(redaction.custom.size());
  // Only name and pattern text are copied here; compile_custom_patterns compiles them later and
  // can stop the set-up.
  for (const auto& custom : redaction.custom) patterns.push_back({custom.name, custom.pattern});
  return patterns;
}

// Each background task keeps its own reference to the state for as long as it runs: the
// re-attestation loop takes the pieces by reference, so its frame must not outlive them.
asio::awaitable<void> reattest_with(std::shared_ptr<AppState> app, ShutdownReceiver shutdown) {
  co_await reattest_task(*app->gateway, *app->config, *app->attestation, std::move(shutdown));
}

}  // namespace

Result<void> judge_start_attestation(const AttestationOutcome& outcome, const Config& config) {
  if (!outcome) {
    const AttestationError& error = outcome.error();
    // An Invalid outcome always stops; any other failure stops only under require_tee.
    if (error.kind() == AttestationError::Kind::Invalid || config.require_tee) return fail(error.display());
    // The branch does not return, so a tolerated failure also reaches the unattested warning at
    // the end.
    warn("continuing without an attestation", {logging::display("error", error.display())});
  } else if (const NitroAttestation* nitro = outcome->nitro()) {
    logging::log(logging::Level::info, kTarget,
                 "the gateway is a verified AWS Nitro enclave; requests use TLS pinned to its attested key",
                 {logging::display("pcr0", nitro->pcr0), logging::display("tls", nitro->tls_url)});
    if (config.tee_pcr0.empty()) warn("tee_pcr0 is empty, so any enclave image is accepted; pin the published PCR0");
    return {};
  } else if (const TdxAttestation* tdx = outcome->tdx()) {
    logging::log(logging::Level::info, kTarget,
                 "the gateway is a verified Intel TDX VM; requests use TLS pinned to its attested key",
                 {logging::display("compose_hash", tdx->compose_hash), logging::display("os_image", tdx->os_image),
                  logging::display("tcb", tdx->tcb_status), logging::display("tls", tdx->tls_url)});
    if (!tdx->advisory_ids.empty())
      warn("Intel lists advisories for the gateway's platform",
           {logging::display("advisories", advisory_list(tdx->advisory_ids))});
    if (config.tee_compose_hash.empty())
      warn("tee_compose_hash and tee_os_image are empty, so any app is accepted; pin the published ones");
    return {};
  } else if (config.require_tee) {
    return fail("the gateway does not attest to running in a TEE (require_tee = true)");
  }
  warn("the gateway is not attested to run in a TEE; its operator could read requests");
  return {};
}

asio::awaitable<Result<RunningServer>> setup_server(Config config, Runtime& runtime,
                                                    http::ServerOptions server_options) {
  const asio::any_io_executor executor = runtime.io().get_executor();

  // The sub-account is derived from the public key here, before build_gateway takes the key by
  // move.
  protocol::SessionKey key = TALVO_CO_TRY(load_session_key(config.key_file));
  const protocol::Address sub_account = derive_sub_account(config.master, key.public_key());
  std::string deployment = config.deployment.text();
  const std::string sub_account_text = protocol::format_address(sub_account);

  // The deployment and the sub-account text let load_state discard a file written for another one.
  const State saved = TALVO_CO_TRY(load_state(config.state_file, deployment, sub_account_text));
  std::shared_ptr<Gateway> gateway = TALVO_CO_TRY(build_gateway(executor, config, std::move(key), sub_account));

  auto redactor = std::make_shared<Redactor>();
  redactor->custom = TALVO_CO_TRY(compile_custom_patterns(configured_patterns(config.redaction)));
  redactor->enabled = config.redaction.enabled;

  std::shared_ptr<Agents> agents = TALVO_CO_TRY(build_agents(config.agents, saved.agents));

  // The check stores the summary of what it accepted; a tolerated failure to fetch leaves the
  // cell empty, as for a gateway that attests no TEE.
  auto attestation = std::make_shared<AttestationSummaryCell>();
  // The check fills the summary cell itself before the outcome is judged; AppState later holds the
  // same cell.
  const AttestationOutcome outcome = co_await run_attestation_check(*gateway, config, *attestation);
  TALVO_CO_TRY(judge_start_attestation(outcome, config));

  tcp::acceptor listener = TALVO_CO_TRY(http::listen_on(executor, to_endpoint(config.listen)));
  boost::system::error_code ec;
  // The bound address is read back, so a `listen` port of 0 is reported as the port the system
  // actually chose.
  const tcp::endpoint local_addr = listener.local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  // config is moved into the state here, so every later use goes through app->config.
  auto app = std::make_shared<AppState>(AppState{
      .config = std::make_shared<const Config>(std::move(config)),
      .gateway = std::move(gateway),
      .redactor = std::move(redactor),
      .agents = std::move(agents),
      .ledger = std::make_shared<SharedLedger>(ledger_from_state(saved)),
      .state_changed = Notify(),
      .prices = std::make_shared<PriceCell>(),
      .attestation = std::move(attestation),
      .last_activity = std::make_shared<LastActivity>(std::chrono::steady_clock::now()),
      .deployment = std::move(deployment),
      .executor = executor,
      .blocking_pool = &runtime.blocking_pool(),
  });

  // A failed price load only warns, and list_models loads again on its first request.
  auto prices = co_await load_prices(app->prices, app->gateway);
  if (!prices)
    warn("prices not loaded yet; will retry on the first request", {logging::display("error", prices.error().message)});

  ShutdownSender shutdown;
  // One receiver is copied into every task, so a single change of the sender reaches them all.
  const ShutdownReceiver receiver = shutdown.subscribe();
  std::vector<Task> tasks;
  tasks.push_back(Task::spawn(executor, state_save_task(app, receiver), "state-save"));
  tasks.push_back(Task::spawn(executor, idle_receipt_task(app, receiver), "idle-receipt"));
  tasks.push_back(Task::spawn(executor, reattest_with(app, receiver), "re-attestation"));

  http::Handler router = build_router(app);
  std::shared_ptr<http::Server> server =
      TALVO_CO_TRY(http::Server::create(std::move(listener), std::move(router), server_options));
  // The serve task starts last, after the router and the server exist, so no request arrives
  // before the background tasks are running.
  Task serve = Task::spawn(executor, serve_task(std::move(server), receiver), "serve");

  co_return RunningServer{local_addr, std::move(app), std::move(shutdown), std::move(tasks), std::move(serve)};
}

std::string display_address(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace talvo::clientd
