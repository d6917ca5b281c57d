// Redaction of arbitrary text: never a crash or an engine failure for the built-in detectors; the
// text unchanged when nothing was replaced; each pass's accepted matches in order, inside the
// text and never overlapping; and the pass's output exactly the text with those spans replaced.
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
std::string checked_pass(const std::string& text, const Regex& regex, std::string_view label, AcceptRule accept,
                         const SearchHints* hints) {
  MatchFinder finder(text, regex, hints);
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
  auto pass = redact_pass(text, regex, label, accept, hints);
  if (!pass || pass->count != accepted || pass->text != expected) std::abort();
  if (accepted == 0 && pass->text != text) std::abort();
  return pass->text;
}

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
  for (const auto& d : builtin_detectors()) text = checked_pass(text, d.regex, d.label, d.accept, &d.hints);
  for (const auto& c : redactor.custom) text = checked_pass(text, c.regex, c.label, accept_every_match, nullptr);
  if (text != redacted->text) std::abort();
  return 0;
}
