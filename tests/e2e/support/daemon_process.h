// The real talvo-clientd binary for end-to-end tests: a folder with its configuration, key and
// state file, the program started with `run`, the address it announces, and its stop by Ctrl-C.
#pragma once

#include <talvo/protocol/types.h>
#include <talvo/testing/process.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::e2e {

// The path of the built talvo-clientd.
std::filesystem::path daemon_binary();

// The deployment and master owner of every end-to-end configuration.
inline constexpr std::uint64_t kChainId = 84532;
inline constexpr std::string_view kVault = "0x1111111111111111111111111111111111111111";
inline constexpr std::string_view kMaster = "0x2222222222222222222222222222222222222222";
protocol::Deployment deployment();
protocol::Address master();

// The exit status and output of one run of the binary to its end.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` in `work_dir` to its end (at most `timeout`; then it is killed).
Outcome run_binary(const std::filesystem::path& work_dir, const std::vector<std::string>& args);

// A folder for one daemon: clientd.toml, session.key (made by `keys new`), state.json.
class DaemonFolder {
 public:
  explicit DaemonFolder(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_file() const { return dir_ / "clientd.toml"; }
  std::filesystem::path key_file() const { return dir_ / "session.key"; }
  std::filesystem::path state_file() const { return dir_ / "state.json"; }
  // The sub-account of the folder's key under kMaster.
  const std::string& sub_account() const { return sub_account_; }

  // Writes clientd.toml: the deployment, `gateway_url`, listen on 127.0.0.1 port 0, the folder's
  // key and state files, and `extra` lines (TOML) at the end.
  void write_config(const std::string& gateway_url, const std::string& extra = "") const;

 private:
  std::filesystem::path dir_;
  std::string sub_account_;
};

class DaemonProcess {
 public:
  // Starts `run` on the folder's configuration (PATH, HOME, NO_COLOR and `env` its whole
  // environment) and waits (up to 30 s) for its listening line; fails the calling test and gives
  // nothing when the line does not come.
  static std::optional<DaemonProcess> start(const DaemonFolder& folder, std::vector<std::string> env = {});

  DaemonProcess(DaemonProcess&&) = default;
  ~DaemonProcess();

  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  // "127.0.0.1:PORT", as the listening line shows it.
  const std::string& address() const { return address_; }
  std::string base_url() const { return "http://" + address_; }
  // The process id while it runs.
  long pid() const { return child_->pid(); }
  // Standard output (the log lines) and standard error so far.
  std::string log() const;
  std::string errors() const;

  // Ctrl-C, then the exit status (-1 when a signal ended it).
  int stop();

 private:
  DaemonProcess(testing::Child child, std::filesystem::path dir, boost::asio::ip::tcp::endpoint endpoint,
                std::string address)
      : child_(std::move(child)), dir_(std::move(dir)), endpoint_(std::move(endpoint)), address_(std::move(address)) {}

  std::optional<testing::Child> child_;
  std::filesystem::path dir_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::string address_;
};

// The whole text of a file ("" when it cannot be read).
std::string file_text(const std::filesystem::path& path);

}  // namespace talvo::e2e
