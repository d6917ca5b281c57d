#include "fake_pcs.h"

#include <talvo/dcap/hex.h>

#include <talvo/testing/sockets.h>

#include <cctype>
#include <stdexcept>

namespace talvo::dcap::testing {
namespace {

constexpr std::size_t kMaxRequestHead = 64 * 1024;

using talvo::testing::close_socket;
using talvo::testing::kNoSocket;
using talvo::testing::NativeSocket;

bool write_all(NativeSocket fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), static_cast<int>(data.size()), talvo::testing::kNoSigpipe);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

FakePcs::FakePcs() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener_ == kNoSocket || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakePcs::~FakePcs() {
  stopping_ = true;
  // One last connection wakes the blocked accept(); shutting the listener down would not on
  // Windows.
  NativeSocket wake = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  (void)::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close_socket(wake);
  thread_.join();
  close_socket(listener_);
}

std::string FakePcs::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePcs::answer(const std::string& target, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[target] = std::move(answer);
}

std::vector<std::string> FakePcs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakePcs::serve() {
  while (!stopping_) {
    NativeSocket connection = ::accept(listener_, nullptr, nullptr);
    if (connection == kNoSocket) continue;
    if (!stopping_) handle(connection);
    close_socket(connection);
  }
}

void FakePcs::handle(NativeSocket connection) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    auto n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  auto first_space = head.find(' ');
  auto second_space = head.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  FakeAnswer answer{404, {{"Content-Type", "text/html"}}, "<html><body>Not Found</body></html>"};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(target);
    if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
  }
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\n";
  for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
  response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  response += answer.body;
  write_all(connection, response);
}

void serve_collateral(FakePcs& pcs, const Collateral& c) {
  pcs.answer(kTcbTarget,
             {200,
              {{"TCB-Info-Issuer-Chain", url_encode(c.tcb_info_issuer_chain)}, {"Content-Type", "application/json"}},
              "{\"tcbInfo\":" + c.tcb_info + ",\"signature\":\"" + encode_hex(c.tcb_info_signature) + "\"}"});
  pcs.answer(kQeTarget, {200,
                         {{"SGX-Enclave-Identity-Issuer-Chain", url_encode(c.qe_identity_issuer_chain)}},
                         "{\"enclaveIdentity\":" + c.qe_identity + ",\"signature\":\"" +
                             encode_hex(c.qe_identity_signature) + "\"}"});
  pcs.answer(kPckCrlTarget, {200,
                             {{"SGX-PCK-CRL-Issuer-Chain", url_encode(c.pck_crl_issuer_chain)}},
                             std::string(c.pck_crl.begin(), c.pck_crl.end())});
  pcs.answer(kRootCrlTarget, {200, {}, encode_hex(c.root_ca_crl)});
}

Result<FetchAnswer> blocking_get(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return fail("not an http URL on 127.0.0.1: " + url);
  auto slash = url.find('/', kPrefix.size());
  if (slash == std::string::npos) return fail("no path in " + url);
  int port = std::stoi(url.substr(kPrefix.size(), slash - kPrefix.size()));
  NativeSocket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd == kNoSocket || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd != kNoSocket) close_socket(fd);
    return fail("cannot connect to " + url);
  }
  std::string request = "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string raw;
  if (write_all(fd, request)) {
    char buffer[16384];
    for (int n; (n = static_cast<int>(::recv(fd, buffer, sizeof buffer, 0))) > 0;)
      raw.append(buffer, static_cast<std::size_t>(n));
  }
  close_socket(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return fail("no HTTP answer from " + url);
  FetchAnswer answer;
  answer.status = static_cast<std::uint16_t>(std::stoi(raw.substr(9, 3)));
  std::size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    auto end = raw.find("\r\n", line);
    auto colon = raw.find(':', line);
    if (colon != std::string::npos && colon < end) {
      std::string value = raw.substr(colon + 1, end - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      answer.headers[lower(raw.substr(line, colon - line))] = value;
    }
    line = end + 2;
  }
  answer.body.assign(raw.begin() + static_cast<std::ptrdiff_t>(head_end + 4), raw.end());
  return answer;
}

Fetch blocking_fetch() {
  return [](const std::string& url, FetchDone done) { done(blocking_get(url)); };
}

std::string url_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    }
  }
  return out;
}

}  // namespace talvo::dcap::testing
