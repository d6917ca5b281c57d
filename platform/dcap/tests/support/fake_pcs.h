// A fake collateral service on 127.0.0.1 (an ephemeral port) that answers GET requests from a
// table of targets, and a small blocking HTTP/1.1 client to reach it. Tests only.
#pragma once

#include <talvo/dcap/collateral.h>
#include <talvo/dcap/retrieve.h>
#include <talvo/testing/sockets.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::dcap::testing {

struct FakeAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakePcs {
 public:
  FakePcs();
  ~FakePcs();
  FakePcs(const FakePcs&) = delete;
  FakePcs& operator=(const FakePcs&) = delete;

  // "http://127.0.0.1:{port}".
  std::string base_url() const;
  // The answer for a request target (path and query, exactly as requested); others get 404.
  void answer(const std::string& target, FakeAnswer answer);
  // The targets requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void handle(talvo::testing::NativeSocket connection);

  talvo::testing::NativeSocket listener_ = talvo::testing::kNoSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The service's targets for a TDX quote whose PCK certificate has FMSPC B0C06F000000 and comes
// from the Platform CA (the sample quote and the synthetic defaults).
inline constexpr const char* kTcbTarget = "/tdx/certification/v4/tcb?fmspc=B0C06F000000";
inline constexpr const char* kQeTarget = "/tdx/certification/v4/qe/identity";
inline constexpr const char* kPckCrlTarget = "/sgx/certification/v4/pckcrl?ca=platform&encoding=der";
inline constexpr const char* kRootCrlTarget = "/sgx/certification/v4/rootcacrl";

// Serves `c` at those targets the way the service does: signed bodies as JSON objects, issuer
// chains URL-encoded in headers, the PCK CRL as DER and the root CA CRL as hex text (a caching
// service's form).
void serve_collateral(FakePcs& pcs, const Collateral& c);

// One blocking GET of an http:// URL on 127.0.0.1; header names in lower case, the last value of
// a repeated header kept.
Result<FetchAnswer> blocking_get(const std::string& url);

// A fetch that answers inline with blocking_get.
Fetch blocking_fetch();

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (as the service encodes its headers).
std::string url_encode(std::string_view text);

}  // namespace talvo::dcap::testing
