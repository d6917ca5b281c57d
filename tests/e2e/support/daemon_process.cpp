/*
 * Starts and stops the real binary for end-to-end tests. When a DaemonFolder is built, it writes a
 * configuration, runs keys new through run_binary to make the session key, and derives the
 * sub-account from that key and the master owner itself. write_config may later overwrite the
 * configuration, for instance with a new gateway URL. DaemonProcess::start runs the binary with
 * run on that folder and polls its standard output until the listening line shows the address,
 * which becomes the endpoint tests connect to. stop interrupts the child and waits for its status,
 * and the destructor does the same when the child still runs.
 */
#include "daemon_process.h"

#include <talvo/protocol/session_key.h>
#include <talvo/protocol/sub_account.h>
#include <talvo/testing/text.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvo::e2e {

namespace fs = std::filesystem;

namespace {

// The start-up limit and polling step for the listening line, then the line's fixed prefix; the
// address follows it up to "/v1".
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr std::string_view kListening = "talvo-clientd listening; point agents at http://";

// "0x" and 40 hex digits, as the constants above write them.
protocol::Address address_of(std::string_view text) {
  // No checks are made: the text must be 0x and then two hex digits per byte. Byte i comes from
  // the characters at 2 + 2i, so byte 0 from characters 2 and 3.
  protocol::Address address{};
  for (std::size_t i = 0; i < address.size(); ++i)
    address[i] = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 + 2 * i, 2)), nullptr, 16));
  return address;
}

std::optional<boost::asio::ip::tcp::endpoint> endpoint_of(std::string host, const std::string& port) {
  // A bracketed IPv6 host such as [::1] loses its brackets. A host that does not parse gives
  // nothing, and a non-numeric port makes stoul throw.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(port)));
}

}  // namespace

fs::path daemon_binary() { return TALVO_CLIENTD_BINARY; }

protocol::Deployment deployment() { return {kChainId, address_of(kVault)}; }
protocol::Address master() { return address_of(kMaster); }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Outcome run_binary(const fs::path& work_dir, const std::vector<std::string>& args) {
  const fs::path out = work_dir / "run.stdout", err = work_dir / "run.stderr";
  // HOME is the work folder itself, and both output files are overwritten by each run.
  testing::ProcessOptions options{args, std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + work_dir.string()},
                                  work_dir, out, err};
  testing::Child child = testing::Child::start(daemon_binary(), options);
  const int status = child.wait();
  return {status, file_text(out), file_text(err)};
}

DaemonFolder::DaemonFolder(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // The configuration comes first so keys new takes the master from it and needs no --master; the
  // gateway stays a placeholder until the configuration is rewritten.
  write_config("https://gateway.example");
  Outcome made = run_binary(dir_, {"--config", config_file().string(), "keys", "new"});
  EXPECT_EQ(made.status, 0) << made.err;
  // A key that cannot be parsed fails the test and falls back to a default Hash32 seed, so
  // construction still completes.
  auto seed = protocol::parse_hash32_hex(file_text(key_file()));
  EXPECT_TRUE(seed);
  sub_account_ = protocol::format_address(protocol::derive_sub_account(
      master(), protocol::SessionKey::from_seed(seed.value_or(protocol::Hash32{})).public_key()));
}

void DaemonFolder::write_config(const std::string& gateway_url, const std::string& extra) const {
  // Truncates any earlier configuration, so each call writes it whole.
  std::ofstream file(config_file(), std::ios::binary | std::ios::trunc);
  file << "gateway_url = \"" << gateway_url << "\"\nchain_id = " << kChainId << "\nvault = \"" << kVault
       << "\"\nmaster = \"" << kMaster
       << "\"\nlisten = \"127.0.0.1:0\"\nkey_file = " << testing::toml_string(key_file().string())
       << "\nstate_file = " << testing::toml_string(state_file().string()) << "\n"
       << extra;
}

std::optional<DaemonProcess> DaemonProcess::start(const DaemonFolder& folder, std::vector<std::string> env) {
  const fs::path out = folder.dir() / "daemon.stdout", err = folder.dir() / "daemon.stderr";
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("HOME=" + folder.dir().string());
  env.push_back("NO_COLOR=1");
  testing::ProcessOptions options{
      {"--config", folder.config_file().string(), "run"}, std::move(env), folder.dir(), out, err};
  testing::Child child = testing::Child::start(daemon_binary(), options);
  // Polls the standard output file every 10 ms. The line counts only once "/v1" follows the
  // prefix, so a half-written line is never parsed.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = file_text(out);
    const auto at = log.find(kListening);
    const auto end = at == std::string::npos ? at : log.find("/v1", at);
    if (end != std::string::npos) {
      const std::string address = log.substr(at + kListening.size(), end - at - kListening.size());
      const auto colon = address.rfind(':');
      auto endpoint = endpoint_of(address.substr(0, colon), address.substr(colon + 1));
      EXPECT_TRUE(endpoint) << address;
      if (!endpoint) return std::nullopt;
      return DaemonProcess(std::move(child), folder.dir(), *endpoint, address);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // The output and errors so far go into the failure message.
  ADD_FAILURE() << "the daemon did not announce its address:\n" << file_text(out) << file_text(err);
  return std::nullopt;
}

DaemonProcess::~DaemonProcess() {
  // Stops only a child that is still running, so a stop() already made is not repeated.
  if (child_ && child_->running()) (void)stop();
}

std::string DaemonProcess::log() const { return file_text(dir_ / "daemon.stdout"); }
std::string DaemonProcess::errors() const { return file_text(dir_ / "daemon.stderr"); }

int DaemonProcess::stop() {
  // Needs a child: the interrupt is sent, then the wait gives the exit status.
  child_->interrupt();
  return child_->wait();
}

}  // namespace talvo::e2e
