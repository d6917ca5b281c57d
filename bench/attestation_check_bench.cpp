// One whole attestation check against a local gateway on 127.0.0.1 (goal: at most 10 ms each, of
// which the verification, measured by tee_bench, at most 5 ms): the nonce, the attestation request
// over the plain client, the verification and acceptance of the answer, a new pinned
// client built and the endpoint switched. The TDX check runs with its collateral cached, as every
// check does after the first within six hours.
#include "tee/attestation_check.h"
#include "tee/test_anchors.h"

#include "gateway/gateway.h"

#include <talvo/protocol/session_key.h>

#include "fake_pcs.h"
#include "local_gateway.h"
#include "tee_fixtures.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace {

using namespace talvo::clientd;
using namespace talvo::clientd::tee_testing;
namespace asio = boost::asio;

// The daemon's side: a runtime thread, a Gateway configured for the local gateway and the local
// collateral service, the test roots and fixed clocks.
class Bench {
 public:
  Bench() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    config_ = test_config();
    config_.gateway_url = gateway_server_.url();
    config_.tee_pccs_url = pcs_.base_url();
    auto built = build_gateway(io_.get_executor(), config_, talvo::protocol::generate_session_key(), Address{});
    if (!built) throw std::runtime_error(built.error().chain_text());
    gateway_ = *built;
    seams_ = test_anchors::daemon_seams();
    seams_.nitro_root = nitro_root_;
    seams_.intel_root = intel_root_;
    // The gateway's answers are built once, for this nonce, so that only the daemon's work is timed.
    seams_.nonce = [] { return Bytes(kNonce.begin(), kNonce.end()); };
  }
  ~Bench() {
    gateway_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void answer_nitro() {
    NitroAnswer nitro(config_);
    nitro.document.set("public_key", talvo::protocol::nitro_testing::bytes_value(tls_key_.public_key_der()));
    const auto now = nitro.now;
    seams_.wall_clock = [now] { return now; };
    Json answer = nitro.answer();
    answer["tls_url"] = tee_server_->url("");
    gateway_server_.answer(Reply{200, answer.dump()});
  }

  void answer_tdx() {
    TdxEvidence tdx(config_);
    tdx.tls_pin = talvo::http::testing::pin_of(tls_key_).spki_sha256;
    tdx.bind(kNonce, config_);
    talvo::dcap::testing::serve_collateral(pcs_, tdx.collateral());
    seams_.wall_clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(talvo::dcap::testing::kSyntheticNow));
    };
    Json answer = tdx.answer();
    answer["tls_url"] = tee_server_->url("");
    gateway_server_.answer(Reply{200, answer.dump()});
  }

  AttestationOutcome check() {
    return asio::co_spawn(io_, test_anchors::run_attestation_check_with(*gateway_, config_, summary_, seams_),
                          asio::use_future)
        .get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  LocalGateway gateway_server_;
  talvo::dcap::testing::FakePcs pcs_;
  talvo::testing::EcKey tls_key_ = talvo::testing::EcKey::generate(talvo::testing::Curve::P256);
  std::unique_ptr<TestServer> tee_server_ = start_tee_endpoint(tls_key_);
  Config config_;
  std::shared_ptr<Gateway> gateway_;
  AttestationSummaryCell summary_;
  Bytes nitro_root_ = talvo::protocol::nitro_testing::NitroPki::shared().root.der();
  Bytes intel_root_ = TdxEvidence::pki().root.der();
  test_anchors::CheckSeams seams_;
};

void run_checks(benchmark::State& state, Bench& bench) {
  // The first check warms the connection pool and, for TDX, fills the collateral cache.
  if (auto first = bench.check(); !first) return state.SkipWithError(first.error().display().c_str());
  for (auto _ : state) {
    auto outcome = bench.check();
    if (!outcome) return state.SkipWithError(outcome.error().display().c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_WholeNitroCheck(benchmark::State& state) {
  Bench bench;
  bench.answer_nitro();
  run_checks(state, bench);
}
BENCHMARK(BM_WholeNitroCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeTdxCheckWithCachedCollateral(benchmark::State& state) {
  Bench bench;
  bench.answer_tdx();
  run_checks(state, bench);
}
BENCHMARK(BM_WholeTdxCheckWithCachedCollateral)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
