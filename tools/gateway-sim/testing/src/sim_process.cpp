/*
 * Starts the talvo-gateway-sim binary as a child process with its deployment, master and key file,
 * and sends its output to files in the work directory. It polls the stdout file until the first
 * whole line appears, takes that line as the base URL and parses it into an endpoint. The admin
 * methods send blocking calls to that endpoint. stop interrupts the child, waits for its exit
 * status and clears child_, so the destructor and a second stop do nothing more.
 */
#include <talvo/gateway_sim_testing/sim_process.h>
#include <talvo/protocol/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvo::gateway_sim_testing {

namespace {

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line the program wrote, once it is whole.
std::optional<std::string> first_line(const std::filesystem::path& path) {
  // Polls every 10 ms for up to 10 s, rereading the whole file each time. Text only counts once
  // its newline is written, so a half-written address is never taken.
  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(path);
    if (auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

// "http://HOST:PORT" as an endpoint.
std::optional<boost::asio::ip::tcp::endpoint> endpoint_of(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string rest = url.substr(kScheme.size());
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(rest.substr(colon + 1))));
}

}  // namespace

// TALVO_GATEWAY_SIM_BINARY must be defined when this file is compiled.
std::filesystem::path simulator_binary() { return TALVO_GATEWAY_SIM_BINARY; }

std::optional<SimulatorProcess> SimulatorProcess::start(const SimulatorProcessOptions& options) {
  std::vector<std::string> args{"--chain-id",
                                std::to_string(options.deployment.chain_id),
                                "--vault",
                                protocol::format_address(options.deployment.vault),
                                "--master",
                                protocol::format_address(options.master),
                                "--session-key-file",
                                options.session_key_file.string()};
  // Extra arguments come after the required ones.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  auto out = options.work_dir / "sim.stdout";
  auto err = options.work_dir / "sim.stderr";
  testing::Child child = testing::Child::start(simulator_binary(), {args, std::nullopt, std::nullopt, out, err});
  if (!child.running()) return std::nullopt;
  auto line = first_line(out);
  if (!line) {
    ADD_FAILURE() << "talvo-gateway-sim printed no address within 10 s; its standard error:\n" << slurp(err);
    return std::nullopt;
  }
  auto endpoint = endpoint_of(*line);
  if (!endpoint) {
    ADD_FAILURE() << "talvo-gateway-sim printed \"" << *line << "\", not an http://HOST:PORT address";
    return std::nullopt;
  }
  // The printed line itself becomes base_url, and the stderr path is kept for log().
  return SimulatorProcess(std::move(child), *line, *endpoint, err);
}

SimulatorProcess::~SimulatorProcess() {
  if (child_) stop();
}

std::string SimulatorProcess::log() const { return slurp(stderr_file_); }

nlohmann::json SimulatorProcess::records() const {
  HttpAnswer answer = call(endpoint_, {"GET", "/admin/records", {}, {}});
  // Parsing without exceptions marks a malformed body as discarded, so a bad answer fails the test
  // instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || parsed.is_discarded()) {
    ADD_FAILURE() << "GET /admin/records answered " << answer.status << " " << answer.error << ": " << answer.body;
    return nullptr;
  }
  return parsed;
}

bool SimulatorProcess::set_scenario(const std::string& scenario, std::optional<std::uint64_t> times,
                                    const std::string& on) const {
  nlohmann::json body{{"scenario", scenario}, {"on", on}};
  // times is left out of the body when none was given.
  if (times) body["times"] = *times;
  HttpAnswer answer = call(endpoint_, {"POST", "/admin/scenario", {{"content-type", "application/json"}}, body.dump()});
  return answer.status == 200;
}

int SimulatorProcess::stop() {
  if (!child_) return -1;
  child_->interrupt();
  int status = child_->wait();
  // Resetting child_ makes the destructor skip a second stop and makes a later stop return -1.
  child_.reset();
  return status;
}

}  // namespace talvo::gateway_sim_testing
