// Redaction of arbitrary text: never a crash or an engine failure for the built-in detectors; the
// text unchanged when nothing was replaced; each pass's accepted matches in order, inside the
// text and never overlapping; the pass's output exactly the text with those spans replaced; and
// each detector's matches those of its pattern as written.
#include "redact.h"
#include "redact_detectors.h"
#include "redact_pass.h"

#include <cstdint>
#include <cstdlib>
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

// Written as they are, some patterns backtrack quadratically: compare them on short texts only.
constexpr std::size_t kLongestComparedText = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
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
    if (text.size() <= kLongestComparedText && all_matches(text, d.source()) != all_matches(text, written_patterns()[i])) {
      std::abort();
    }
    text = checked_pass(text, d.source(), d.label, d.accept);
  }
  for (const auto& c : redactor.custom) text = checked_pass(text, c.regex, c.label, accept_every_match);
  if (text != redacted->text) std::abort();
  return 0;
}
