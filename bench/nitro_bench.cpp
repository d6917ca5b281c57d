// verify_nitro_document on the real prod document of ../shared/vectors at its own timestamp.
// Skips, saying why, when the vectors are not beside the checkout.
#include <talvo/protocol/nitro.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using namespace talvo::protocol;

// The instant the verifier takes as now, in milliseconds since the system clock's epoch; fixing it
// keeps the age check independent of the wall clock.
constexpr std::uint64_t kProdTimestamp = 1'725'719'859'545;

std::optional<Bytes> prod_document() {
  // TALVO_SHARED_DIR is set at build time; a file that cannot be opened yields nullopt, which the
  // benchmark turns into a skip.
  std::ifstream in(std::filesystem::path(TALVO_SHARED_DIR) / "vectors/nitro/prod-2024-09-07.b64");
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The file holds wrapped base64, so every whitespace byte is dropped before decoding.
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  return decode_base64(text);
}

// Reading and decoding stay outside the timed loop, so only verify_nitro_document is measured.
void BM_VerifyNitroDocument(benchmark::State& state) {
  auto document = prod_document();
  if (!document) {
    state.SkipWithError("the real attestation evidence (../shared/vectors) is not beside this checkout");
    return;
  }
  const Bytes nonce(1024, 0x01);
  const NitroExpectations expected{kNitroRootCertificate,
                                   {},
                                   nonce,
                                   std::chrono::system_clock::time_point(std::chrono::milliseconds(kProdTimestamp)),
                                   Duration{kNitroMaxAgeSeconds, 0}};
  for (auto _ : state) {
    auto result = verify_nitro_document(*document, expected);
    // A failed verification ends the run with the error's text instead of timing the failure path.
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_VerifyNitroDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
