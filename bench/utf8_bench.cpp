// The UTF-8 check over 1 MiB of English prose (ASCII with a curly quote now and then), of mixed
// scripts (Latin, Cyrillic, Arabic, CJK, emoji) and of CJK alone: ASCII runs should go by at
// several bytes a cycle, other text at the cost of one decode per character.
#include <talvo/utf8.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kTextBytes = 1024 * 1024;

// Random text of printable ASCII (`ascii_per_mille` of the characters) and of the scalar values
// in `ranges`.
std::string text_of(const std::vector<std::pair<char32_t, char32_t>>& ranges, unsigned ascii_per_mille) {
  std::mt19937 rng(8);
  std::string out;
  while (out.size() < kTextBytes) {
    if (rng() % 1000 < ascii_per_mille) {
      out += static_cast<char>(' ' + rng() % 95);
      continue;
    }
    const auto& [first, last] = ranges[rng() % ranges.size()];
    talvo::append_utf8(out, first + rng() % (last - first + 1));
  }
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(talvo::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Prose(benchmark::State& state) {
  static const std::string text = text_of({{0x2018, 0x201D}}, 998);
  run(state, text);
}
BENCHMARK(BM_Prose);

void BM_MixedScripts(benchmark::State& state) {
  static const std::string text =
      text_of({{0xC0, 0x17F}, {0x400, 0x4FF}, {0x600, 0x6FF}, {0x4E00, 0x9FFF}, {0x1F600, 0x1F64F}}, 500);
  run(state, text);
}
BENCHMARK(BM_MixedScripts);

void BM_Cjk(benchmark::State& state) {
  static const std::string text = text_of({{0x4E00, 0x9FFF}}, 0);
  run(state, text);
}
BENCHMARK(BM_Cjk);

}  // namespace

BENCHMARK_MAIN();
