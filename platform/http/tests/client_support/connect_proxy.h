// A small HTTP CONNECT proxy on 127.0.0.1 for the client's tests: it tunnels to loopback targets
// only, or refuses every tunnel with 403.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace talvo::http::testing {

class ConnectProxy {
 public:
  enum class Mode { Tunnel, Refuse };

  static std::unique_ptr<ConnectProxy> start(Mode mode = Mode::Tunnel);
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}".
  std::string url() const;
  // CONNECT requests received so far, and the target of the last one ("127.0.0.1:443").
  std::size_t connects() const { return connects_.load(); }
  std::string last_target() const;

 private:
  struct State;
  explicit ConnectProxy(Mode mode);

  std::atomic<std::size_t> connects_{0};
  mutable std::mutex mutex_;
  std::string last_target_;
  std::unique_ptr<State> state_;
};

}  // namespace talvo::http::testing
