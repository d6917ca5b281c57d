// Signing one gateway request: SHA-256 of the body and two Ed25519 signatures, or one when the
// receipt signature of the same amount is kept.
#include <talvo/protocol/session_key.h>
#include <talvo/protocol/signing.h>

#include <benchmark/benchmark.h>

namespace {

using namespace talvo::protocol;

void BM_SignRequest(benchmark::State& state) {
  const SessionKey key = generate_session_key();
  Deployment deployment;
  deployment.chain_id = 8453;
  deployment.vault.fill(0x11);
  Address sub_account;
  sub_account.fill(0x22);
  const Bytes body(static_cast<std::size_t>(state.range(0)), '{');
  RequestToSign request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.body = body;
  request.receipt = Wei(123456789012345678);
  request.timestamp = 1765000000;
  for (auto _ : state) benchmark::DoNotOptimize(sign_request(key, deployment, sub_account, request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The daemon's per-send cost: the receipt signature is kept while the acknowledged amount stays.
void BM_SignRequestKeptReceipt(benchmark::State& state) {
  Deployment deployment;
  deployment.chain_id = 8453;
  deployment.vault.fill(0x11);
  Address sub_account;
  sub_account.fill(0x22);
  const RequestSigner signer(generate_session_key(), deployment, sub_account);
  const Bytes body(static_cast<std::size_t>(state.range(0)), '{');
  RequestToSign request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.body = body;
  request.receipt = Wei(123456789012345678);
  request.timestamp = 1765000000;
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_SignRequestKeptReceipt)->Arg(4 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignRequest)->Arg(4 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
