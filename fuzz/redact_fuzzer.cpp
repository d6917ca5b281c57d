// Redaction of arbitrary text: never a crash or an engine failure for the built-in detectors; the
// text unchanged when nothing was replaced; each pass's accepted matches in order, inside the
// text and never overlapping; the pass's output exactly the text with those spans replaced; and
// each detector's matches those of its pattern as written. Inputs whose first byte has bit 1 set
// are a pattern and a text instead: a configured pattern, once rewritten, must compile and find
// what PCRE2 finds with the pattern as written (on ASCII text, where the two word classes agree),
// and its callouts alone must change no match on any text.
#include "redact/redact.h"
#include "redact/redact_custom.h"
#include "redact/redact_detectors.h"
#include "redact/redact_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace talvo::clientd;

const Redactor& with_custom() {
  static const Redactor redactor = [] {
    auto custom = compile_custom_patterns({{"x", "a*"}, {"email", "email"}, {"key", R"((?i)\bsk-\w{4,})"}});
    if (!custom) std::abort();
    return Redactor{*std::move(custom), true};
  }();
  return redactor;
}

// One pass checked against its own matches; returns its output.
std::string checked_pass(const std::string& text, MatchSource source, std::string_view label, AcceptRule accept) {
  MatchFinder finder(text, source);
  std::string expected;
  std::size_t copied = 0;
  std::uint64_t accepted = 0;
  for (;;) {
    auto next = finder.next();
    if (!next) std::abort();
    if (!*next) break;
    MatchSpan m = **next;
    if (m.start < copied || m.end < m.start || m.end > text.size()) std::abort();
    if (!accept(text, m.start, m.end)) continue;
    expected.append(text, copied, m.start - copied);
    expected += label;
    copied = m.end;
    ++accepted;
  }
  expected.append(text, copied);
  auto pass = redact_pass(text, source, label, accept);
  if (!pass || pass->count != accepted || pass->text != expected) std::abort();
  if (accepted == 0 && pass->text != text) std::abort();
  return pass->text;
}

std::vector<MatchSpan> all_matches(std::string_view text, MatchSource source) {
  MatchFinder finder(text, source);
  std::vector<MatchSpan> spans;
  for (;;) {
    auto next = finder.next();
    if (!next) std::abort();
    if (!*next) return spans;
    spans.push_back(**next);
  }
}

// The patterns as written, in PCRE2 syntax, in the order of builtin_detectors().
const std::vector<Regex>& written_patterns() {
  static const std::vector<Regex> regexes = [] {
    std::vector<Regex> out;
    for (std::string_view written : {std::string(email_pattern), std::string(ipv6_pattern), ipv4_pattern(),
                                     std::string(card_pattern), std::string(phone_pattern)}) {
      auto regex = Regex::compile(with_unicode_word_boundaries(written), MatchBudget::Unlimited);
      if (!regex) std::abort();
      out.push_back(*std::move(regex));
    }
    return out;
  }();
  return regexes;
}

// The matches, or nothing when the search ran out of its budget or another resource.
std::optional<std::vector<MatchSpan>> matches_or_resource_error(std::string_view text, const Regex& regex) {
  MatchFinder finder(text, regex);
  std::vector<MatchSpan> spans;
  for (;;) {
    auto next = finder.next();
    if (!next) return std::nullopt;
    if (!*next) return spans;
    spans.push_back(**next);
  }
}

void check_rewritten_pattern(std::string_view pattern, std::string_view text) {
  if (!Regex::check_syntax(pattern)) return;
  auto as_written = Regex::compile(pattern, MatchBudget::ProportionalToSubject);
  if (!as_written) return;  // the JIT refused it, or it is too large
  auto callouts = Regex::compile(with_work_callouts(pattern), MatchBudget::ProportionalToSubject);
  auto rewritten = Regex::compile(rewrite_custom_pattern(pattern), MatchBudget::ProportionalToSubject);
  if (!callouts || !rewritten) std::abort();
  std::string ascii(text);
  for (char& c : ascii) c = static_cast<char>(c & 0x7F);
  const auto expected = matches_or_resource_error(text, *as_written);
  const auto with_callouts = matches_or_resource_error(text, *callouts);
  if (expected && with_callouts && *expected != *with_callouts) std::abort();
  const auto expected_ascii = matches_or_resource_error(ascii, *as_written);
  const auto rewritten_ascii = matches_or_resource_error(ascii, *rewritten);
  if (expected_ascii && rewritten_ascii && *expected_ascii != *rewritten_ascii) std::abort();
}

constexpr std::size_t kLongestPattern = 64;

// Written as they are, some patterns backtrack quadratically: compare them on short texts only.
constexpr std::size_t kLongestComparedText = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 2) != 0) {
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = std::min(rest.find('\0'), std::min(rest.size(), kLongestPattern));
    check_rewritten_pattern(rest.substr(0, split), rest.substr(std::min(rest.size(), split + 1)));
    return 0;
  }
  const bool custom = (data[0] & 1) != 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Redactor plain;
  const Redactor& redactor = custom ? with_custom() : plain;

  auto redacted = redact_text(redactor, input);
  if (!redacted) std::abort();
  if (redacted->count == 0 && redacted->text != input) std::abort();

  std::string text = input;
  const auto& detectors = builtin_detectors();
  for (std::size_t i = 0; i < detectors.size(); ++i) {
    const Detector& d = detectors[i];
    if (text.size() <= kLongestComparedText &&
        all_matches(text, d.source()) != all_matches(text, written_patterns()[i])) {
      std::abort();
    }
    text = checked_pass(text, d.source(), d.label, d.accept);
  }
  for (const auto& c : redactor.custom) text = checked_pass(text, c.regex, c.label, accept_every_match);
  if (text != redacted->text) std::abort();
  return 0;
}
