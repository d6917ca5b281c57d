// Verifying the real TDX quote with its collateral at hand: decoding, every chain with its CRLs,
// the signed JSON bodies, the quote's signatures and the TCB evaluation (goal: at most 5 ms).
#include <talvo/dcap/collateral.h>
#include <talvo/dcap/intel_root.h>
#include <talvo/dcap/verify.h>
#include <talvo/testing/vectors.h>

#include <benchmark/benchmark.h>

namespace {

using namespace talvo::dcap;

void BM_VerifyTdxQuote(benchmark::State& state) {
  if (!talvo::testing::vectors_dir()) {
    state.SkipWithError("the real attestation evidence (../shared/vectors) is not beside this checkout");
    return;
  }
  auto quote = talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral = collateral_from_json(talvo::testing::read_vector_text("tdx/sample/quote_v4_collateral.json"));
  if (!collateral) {
    state.SkipWithError(collateral.error().chain_text().c_str());
    return;
  }
  TcbPolicy policy;
  policy.accepted_statuses = {TcbStatus::UpToDate};
  constexpr std::uint64_t kInsideTheWindow = 1751328000;  // 2025-07-01T00:00:00Z
  for (auto _ : state) {
    auto verified = verify_quote(quote, *collateral, intel_sgx_root_ca_der(), kInsideTheWindow, policy);
    if (!verified) {
      state.SkipWithError(verified.error().chain_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(verified);
  }
}

BENCHMARK(BM_VerifyTdxQuote)->Unit(benchmark::kMillisecond);

void BM_DecodeQuote(benchmark::State& state) {
  if (!talvo::testing::vectors_dir()) {
    state.SkipWithError("the real attestation evidence is not beside this checkout");
    return;
  }
  auto quote = talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  for (auto _ : state) benchmark::DoNotOptimize(decode_quote(quote));
}

BENCHMARK(BM_DecodeQuote)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
