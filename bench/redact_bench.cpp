// redact_text with the five built-in detectors and two custom patterns, on prose and on texts
// made to make a backtracking engine go quadratic. Each input is 1 MiB, and 16 MiB for scale.
#include "redact.h"
#include "redact_chars.h"

#include <benchmark/benchmark.h>
#include <talvo/testing/text.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using talvo::clientd::Redactor;
using talvo::testing::repeat_to;

constexpr std::size_t kMiB = 1024 * 1024;

const Redactor& bench_redactor() {
  static const Redactor redactor = [] {
    auto custom = talvo::clientd::compile_custom_patterns(
        {{"api-key", R"(sk-[A-Za-z0-9]{20,})"}, {"codename", R"((?i)\bproject[- ]falcon\b)"}});
    if (!custom) {
      std::fprintf(stderr, "%s\n", custom.error().chain_text().c_str());
      std::abort();
    }
    return Redactor{*std::move(custom), true};
  }();
  return redactor;
}

std::string prose(std::size_t size) {
  static const char* const kWords[] = {"the", "report", "was", "sent", "to", "our", "team", "on", "Monday,", "and",
                                       "it", "covers", "the", "budget", "for", "next", "quarter.", "Please", "review",
                                       "figures", "in", "section", "3.2", "before", "12:30", "tomorrow;", "thanks!"};
  static const char* const kPersonal[] = {"jane.doe@example.com", "10.1.2.3", "4111 1111 1111 1111",
                                          "+1 555 123 4567", "2001:db8::7", "sk-abcdefghijklmnopqrstuv"};
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < size) {
    out += rng() % 400 == 0 ? kPersonal[rng() % std::size(kPersonal)] : kWords[rng() % std::size(kWords)];
    out += rng() % 12 == 0 ? "\n" : " ";
  }
  out.resize(size);
  return out;
}

std::string hex_run(std::size_t size, std::size_t colon_every, bool prefix) {
  std::mt19937 rng(7);
  static const char kHex[] = "0123456789abcdef";
  std::string out = prefix ? "0x" : "";
  while (out.size() < size) {
    out += kHex[rng() % 16];
    if (colon_every != 0 && out.size() % colon_every == 0) out += ':';
  }
  out.resize(size);
  return out;
}

std::string digits_with_dashes(std::size_t size) {
  std::mt19937 rng(3);
  std::string out;
  while (out.size() < size) {
    out += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 == 0) out += '-';
  }
  out.resize(size);
  return out;
}

// Random valid UTF-8: ASCII letters, digits and punctuation, Latin, Cyrillic, Arabic with its
// digits, Devanagari, CJK, fullwidth digits and emoji.
std::string random_utf8(std::size_t size) {
  static const char32_t kRanges[][2] = {{0x20, 0x7E}, {0xC0, 0x17F}, {0x400, 0x4FF}, {0x600, 0x6FF},
                                        {0x900, 0x97F}, {0x4E00, 0x9FFF}, {0xFF10, 0xFF19}, {0x1F600, 0x1F64F}};
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < size) {
    const auto& range = kRanges[rng() % std::size(kRanges)];
    char32_t c = range[0] + rng() % (range[1] - range[0] + 1);
    out += talvo::clientd::encode_utf8(c);
  }
  // Cut back to a whole character.
  while (out.size() > size) {
    out.pop_back();
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  }
  return out;
}

std::string make_input(int kind, std::size_t size) {
  switch (kind) {
    case 0: return prose(size);
    case 1: return hex_run(size, 0, false);
    case 2: return hex_run(size, 5000, false);
    case 3: return repeat_to("a.", size);
    case 4: return repeat_to("1 ", size);
    case 5: return digits_with_dashes(size);
    case 6: return hex_run(size, 0, true);
    default: return random_utf8(size);
  }
}

const char* const kNames[] = {"prose",        "hex_run",          "hex_colon_5000", "a_dot",
                              "one_space",    "digits_dashes",    "0x_hex",         "random_utf8"};

void BM_RedactText(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  const std::string input = make_input(kind, size);
  const Redactor& redactor = bench_redactor();
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto redacted = talvo::clientd::redact_text(redactor, input);
    if (!redacted) {
      state.SkipWithError(redacted.error().chain_text().c_str());
      return;
    }
    count = redacted->count;
    benchmark::DoNotOptimize(redacted->text.data());
  }
  state.SetLabel(std::string(kNames[kind]) + " count=" + std::to_string(count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void inputs(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {std::int64_t{kMiB}, std::int64_t{16 * kMiB}}) {
    for (int kind = 0; kind < static_cast<int>(std::size(kNames)); ++kind) b->Args({kind, size});
  }
}

BENCHMARK(BM_RedactText)->Apply(inputs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
