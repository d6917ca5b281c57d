// redact_text with the five built-in detectors and two custom patterns, on prose and on texts
// made to make a backtracking engine go quadratic. Each input is 1 MiB, and 16 MiB for scale.
// BM_RedactPass times each pass alone on 1 MiB, to tell which one an input slows down, and
// BM_CustomRefused how long a backtracking custom pattern takes to be refused.
#include "redact/redact.h"
#include "redact/redact_detectors.h"
#include "redact/redact_pass.h"

#include <benchmark/benchmark.h>
#include <talvo/testing/text.h>
#include <talvo/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using talvo::clientd::MatchSource;
using talvo::clientd::Redactor;
using talvo::testing::repeat_to;

constexpr std::size_t kMiB = 1024 * 1024;

// Built once on first use as a function-local static, so every benchmark shares the same compiled
// custom patterns and no compile time falls inside a timed loop; a pattern that fails to compile
// aborts the process.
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

// The fixed seed gives the same text on every run; about one token in 400 is a piece of personal
// data and about one separator in 12 is a newline.
std::string prose(std::size_t size) {
  static const char* const kWords[] = {"the",     "report",  "was",      "sent",   "to",        "our",     "team",
                                       "on",      "Monday,", "and",      "it",     "covers",    "the",     "budget",
                                       "for",     "next",    "quarter.", "Please", "review",    "figures", "in",
                                       "section", "3.2",     "before",   "12:30",  "tomorrow;", "thanks!"};
  static const char* const kPersonal[] = {"jane.doe@example.com", "10.1.2.3",    "4111 1111 1111 1111",
                                          "+1 555 123 4567",      "2001:db8::7", "sk-abcdefghijklmnopqrstuv"};
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < size) {
    out += rng() % 400 == 0 ? kPersonal[rng() % std::size(kPersonal)] : kWords[rng() % std::size(kWords)];
    out += rng() % 12 == 0 ? "\n" : " ";
  }
  // Every word is ASCII, so cutting to exactly `size` bytes can split a word but never a
  // character.
  out.resize(size);
  return out;
}

// With colon_every 5000 the size check runs after each digit, so a colon lands when the text
// reaches 5000 bytes, then 10000, and so on, colons included; the "0x" prefix counts toward `size`
// too.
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

// A dash follows about one digit in four, giving runs of varying length between dashes.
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
  // Each pair is an inclusive range of code points; the draw below adds rng() modulo the range's
  // width plus one to its start.
  static const char32_t kRanges[][2] = {{0x20, 0x7E},   {0xC0, 0x17F},    {0x400, 0x4FF},   {0x600, 0x6FF},
                                        {0x900, 0x97F}, {0x4E00, 0x9FFF}, {0xFF10, 0xFF19}, {0x1F600, 0x1F64F}};
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < size) {
    const auto& range = kRanges[rng() % std::size(kRanges)];
    char32_t c = range[0] + rng() % (range[1] - range[0] + 1);
    out += talvo::encode_utf8(c);
  }
  // Cut back to a whole character.
  while (out.size() > size) {
    out.pop_back();
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  }
  return out;
}

// The same without ASCII: letters and digits of other scripts, fullwidth digits and emoji.
std::string random_other_scripts(std::size_t size) {
  static const char32_t kRanges[][2] = {{0xC0, 0x17F},    {0x400, 0x4FF},   {0x600, 0x6FF},    {0x900, 0x97F},
                                        {0x4E00, 0x9FFF}, {0xFF10, 0xFF19}, {0x1F600, 0x1F64F}};
  std::mt19937 rng(13);
  std::string out;
  // A code point encodes to at most four bytes, so stopping while four more still fit keeps the
  // text within `size`, up to three bytes short of it.
  while (out.size() + 4 <= size) {
    const auto& range = kRanges[rng() % std::size(kRanges)];
    out += talvo::encode_utf8(range[0] + rng() % (range[1] - range[0] + 1));
  }
  return out;
}

// One address whose domain takes the whole text: labels of a few letters and a top-level label.
std::string long_domain(std::size_t size) {
  std::mt19937 rng(5);
  std::string out = "jane.doe@";
  // Each round adds a label of one to eight lowercase letters and its dot, at most nine bytes, and
  // the loop stops with over 16 bytes to spare, so adding "com" keeps the text within `size`.
  while (out.size() + 16 < size) {
    for (std::size_t n = 1 + rng() % 8; n > 0; --n) out += static_cast<char>('a' + rng() % 26);
    out += '.';
  }
  return out + "com";
}

// Arabic-Indic digits, two bytes each.
std::string arabic_indic_digits(std::size_t size) {
  std::string out;
  // The digits cycle from U+0660 through the nine after it; the loop ends when two more bytes
  // would not fit.
  for (char32_t d = 0; out.size() + 2 <= size; d = (d + 1) % 10) out += talvo::encode_utf8(0x660 + d);
  return out;
}

// Kinds 0 to 11 have their own case, and everything else, which is 12 in practice, becomes the
// "a@a." repetition; each kind must stay at the same index as its name in kNames.
std::string make_input(int kind, std::size_t size) {
  switch (kind) {
    case 0: return prose(size);
    case 1: return hex_run(size, 0, false);
    case 2: return hex_run(size, 5000, false);
    case 3: return repeat_to("a.", size);
    case 4: return repeat_to("1 ", size);
    case 5: return digits_with_dashes(size);
    case 6: return hex_run(size, 0, true);
    case 7: return random_utf8(size);
    case 8: return long_domain(size);
    case 9: return arabic_indic_digits(size);
    case 10: return repeat_to("1.", size);
    case 11: return random_other_scripts(size);
    default: return repeat_to("a@a.", size);
  }
}

// Both inputs and passes take the number of kinds from this array, so a new kind needs a name here
// and a case in make_input.
const char* const kNames[] = {"prose",         "hex_run",       "hex_colon_5000", "a_dot",       "one_space",
                              "digits_dashes", "0x_hex",        "random_utf8",    "long_domain", "arabic_digits",
                              "one_dot",       "other_scripts", "a_at_a_dot"};

void BM_RedactText(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  const std::string input = make_input(kind, size);
  const Redactor& redactor = bench_redactor();
  // Only the last iteration's count reaches the label; every iteration runs on the same input.
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto redacted = talvo::clientd::redact_text(redactor, input);
    if (!redacted) {
      state.SkipWithError(redacted.error().chain_text().c_str());
      return;
    }
    count = redacted->count;
    // Passing the output's data pointer keeps the compiler from discarding the redaction.
    benchmark::DoNotOptimize(redacted->text.data());
  }
  state.SetLabel(std::string(kNames[kind]) + " count=" + std::to_string(count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void inputs(benchmark::internal::Benchmark* b) {
  // Every kind at both 1 MiB and 16 MiB, giving 26 runs.
  for (std::int64_t size : {std::int64_t{kMiB}, std::int64_t{16 * kMiB}}) {
    for (int kind = 0; kind < static_cast<int>(std::size(kNames)); ++kind) b->Args({kind, size});
  }
}

BENCHMARK(BM_RedactText)->Apply(inputs)->Unit(benchmark::kMillisecond);

// One pass over 1 MiB: the five built-in detectors by their index, then the two custom patterns.
void BM_RedactPass(benchmark::State& state) {
  const auto pass = static_cast<std::size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const std::string input = make_input(kind, kMiB);
  const auto& detectors = talvo::clientd::builtin_detectors();
  const Redactor& redactor = bench_redactor();
  const bool builtin = pass < detectors.size();
  // A custom pattern has no plan of its own, so its compiled regex is wrapped as a match source
  // and paired with accept_every_match.
  const auto plan = builtin ? detectors[pass].pass_plan()
                            : talvo::clientd::PassPlan{MatchSource(redactor.custom[pass - detectors.size()].regex),
                                                       talvo::clientd::accept_every_match};
  std::string out;
  for (auto _ : state) {
    // "[x]" is the replacement text; `out` is declared outside the loop, so the same string is
    // passed to every pass.
    auto count = talvo::clientd::redact_pass_into(input, plan.source, "[x]", plan.accept, out);
    if (!count) {
      state.SkipWithError(count.error().chain_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(kNames[kind]) + " " +
                 (builtin ? std::string(detectors[pass].name) : redactor.custom[pass - detectors.size()].label));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}

void passes(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < static_cast<int>(std::size(kNames)); ++kind) {
    // Seven passes: with five built-in detectors, indices 5 and 6 reach the two custom patterns
    // through pass minus detectors.size().
    for (std::int64_t pass = 0; pass < 7; ++pass) b->Args({pass, kind});
  }
}

BENCHMARK(BM_RedactPass)->Apply(passes)->Unit(benchmark::kMillisecond);

// A custom pattern that backtracks quadratically or exponentially, on 1 MiB: the time until the
// work budget refuses the text.
void BM_CustomRefused(benchmark::State& state, const char* pattern, std::string text) {
  auto custom = talvo::clientd::compile_custom_patterns({{"bad", pattern}});
  if (!custom) {
    state.SkipWithError(custom.error().chain_text().c_str());
    return;
  }
  // A redactor of its own, so the backtracking pattern never joins the shared one used by the
  // other benchmarks.
  const Redactor redactor{*std::move(custom), true};
  for (auto _ : state) {
    auto redacted = talvo::clientd::redact_text(redactor, text);
    // A success means the work budget let the text through, so there is no refusal to time.
    if (redacted) {
      state.SkipWithError("the text was not refused");
      return;
    }
  }
}

// The text has no 'z' or 'y', so a backtracking engine tries the alternation from every start
// position to the end of the text, which makes the work quadratic in its length.
BENCHMARK_CAPTURE(BM_CustomRefused, quadratic, "(?:a|b)*z|y", repeat_to("ab", kMiB))->Unit(benchmark::kMillisecond);
// The final 'b' makes "$" fail after the run of a's, forcing a backtracking engine through every
// way of splitting that run between the two plus signs.
BENCHMARK_CAPTURE(BM_CustomRefused, exponential, "(a+)+$", std::string(kMiB, 'a') + "b")->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
