// The acceptance of an attestation answer, verification alone (no fetch, collateral at hand):
// the whole Nitro acceptance and the TDX quote verification with the acceptance after it (goal:
// at most 5 ms each). The real answers end at the binding, which they do not carry for this
// daemon, after every costly check has run.
#include "tee/nitro_acceptance.h"
#include "tee/tdx_acceptance.h"

#include <talvo/testing/vectors.h>

#include "tee_fixtures.h"

#include <benchmark/benchmark.h>

namespace {

using namespace talvo::clientd;
using namespace talvo::clientd::tee_testing;

// The answer and its configuration are built once before the loop, so each iteration times only
// the Nitro verification. A refusal stops the benchmark with the error's chain text rather than
// timing a failing path.
void BM_AcceptNitroAnswer(benchmark::State& state) {
  const Config config = test_config();
  const NitroAnswer nitro(config);
  const Json answer = nitro.answer();
  for (auto _ : state) {
    auto accepted = nitro.verify(answer, config);
    if (!accepted) return state.SkipWithError(accepted.error().chain_text().c_str());
    benchmark::DoNotOptimize(accepted);
  }
}
BENCHMARK(BM_AcceptNitroAnswer)->Unit(benchmark::kMillisecond);

void BM_RealNitroAnswerUpToItsBinding(benchmark::State& state) {
  // Without the vectors directory, the benchmark is skipped instead of failing.
  if (!talvo::testing::vectors_dir()) return state.SkipWithError("the real evidence is not beside this checkout");
  const Config config = test_config();
  const Json answer{{"document", talvo::testing::read_vector_text("nitro/prod-2024-09-07.b64")},
                    {"validator", kValidatorText},
                    {"tls_url", kTlsUrl}};
  const Bytes nonce(1024, 0x01);
  // Verification is given a fixed time instead of the clock, so the outcome does not depend on
  // when the benchmark runs.
  const std::chrono::system_clock::time_point at{std::chrono::milliseconds(1'725'719'859'545)};
  for (auto _ : state) {
    auto refused = verify_nitro_attestation(answer, nonce, config, at);
    // The real document is expected to be refused. Success counts as a failure, and so does any
    // refusal whose chain text does not begin with "the enclave attests". Only a refusal at the
    // binding, after the costly checks, is timed.
    if (refused || refused.error().chain_text().find("the enclave attests") != 0)
      return state.SkipWithError("the real document did not reach its binding");
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_RealNitroAnswerUpToItsBinding)->Unit(benchmark::kMillisecond);

// Each iteration times two steps: the quote is verified against the synthetic root at
// kSyntheticNow, then the answer is accepted. A failure in either step skips the benchmark with
// that step's error.
void BM_VerifyAndAcceptTdxQuote(benchmark::State& state) {
  const Config config = test_config();
  const TdxEvidence evidence(config);
  const Bytes quote = evidence.quote_bytes();
  const auto collateral = evidence.collateral();
  const Json answer = evidence.answer();
  const auto& root = TdxEvidence::pki().root;
  // The root's DER is computed once, outside the timed loop.
  const Bytes root_der = root.der();
  for (auto _ : state) {
    auto verified =
        test_anchors::verify_tdx_quote_with_root(quote, collateral, root_der, talvo::dcap::testing::kSyntheticNow);
    if (!verified) return state.SkipWithError(verified.error().chain_text().c_str());
    auto accepted = accept_tdx_attestation(answer, *verified, kNonce, config);
    if (!accepted) return state.SkipWithError(accepted.error().chain_text().c_str());
    benchmark::DoNotOptimize(accepted);
  }
}
BENCHMARK(BM_VerifyAndAcceptTdxQuote)->Unit(benchmark::kMillisecond);

void BM_RealTdxQuoteUpToItsBinding(benchmark::State& state) {
  if (!talvo::testing::vectors_dir()) return state.SkipWithError("the real evidence is not beside this checkout");
  const Config config = test_config();
  const Bytes quote = talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral =
      talvo::dcap::collateral_from_json(talvo::testing::read_vector_text("tdx/sample/quote_v4_collateral.json"));
  // The collateral is parsed once, outside the loop, so its parsing is not timed.
  if (!collateral) return state.SkipWithError(collateral.error().chain_text().c_str());
  // The answer comes from the synthetic evidence, not the real quote. Acceptance is therefore
  // expected to refuse, and its result is left unchecked; only the quote verification is required
  // to succeed.
  const Json answer = TdxEvidence(config).answer();
  for (auto _ : state) {
    // The quote is verified at a fixed time, so the outcome does not hang on the clock.
    auto verified = verify_tdx_quote(quote, *collateral, 1751328000);
    if (!verified) return state.SkipWithError(verified.error().chain_text().c_str());
    auto refused = accept_tdx_attestation(answer, *verified, kNonce, config);
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_RealTdxQuoteUpToItsBinding)->Unit(benchmark::kMillisecond);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
