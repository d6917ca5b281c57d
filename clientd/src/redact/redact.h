// Redaction of personal data in chat requests: the five built-in detectors, then the configured
// custom patterns, over the text of every message.
//
// Safety: a search that the regular-expression engine cannot finish (JIT stack, match limit, or
// the work budget) is an error, never "no match". Every pass on PCRE2 spends from one budget per
// request that grows linearly with the request's text (WorkMeter, redact_regex.h), and the other
// passes are direct matchers that take linear time by construction; so a request costs at most
// a fixed amount of work per byte, however many texts it holds. The built-in detectors stay far
// within their budget on any input the daemon accepts; a configured pattern that backtracks
// without end exhausts it, and the request must then be refused rather than forwarded.
#pragma once

#include <talvo/error.h>
#include "redact/redact_regex.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::clientd {

// One custom pattern as configured: the name of its label and the regular expression.
struct RedactionPattern {
  std::string name;
  std::string pattern;
};

// One compiled custom pattern.
struct CustomRedaction {
  std::string label;  // "[name]"
  Regex regex;
};

// Built once at set-up and read-only afterwards; safe to use from any number of threads.
struct Redactor {
  std::vector<CustomRedaction> custom;  // in configuration order
  bool enabled = true;
};

struct RedactedText {
  std::string text;
  std::uint64_t count = 0;
};

// Compiles the configured patterns in order (Unicode mode, case-sensitive unless the pattern
// says "(?i)", '^'/'$' only at the ends of the text, '.' not matching a line feed; compiled size
// at most 1 MiB), with the detectors' word class and the work callouts of redact_custom.h. At
// the first pattern that does not compile it fails with "redaction {name}: {engine error}"
// (the error of the pattern as written) and compiles none after it.
Result<std::vector<CustomRedaction>> compile_custom_patterns(const std::vector<RedactionPattern>& patterns);

// Runs the e-mail, IPv6, IPv4, card and phone detectors and then each custom pattern, each over
// the output of the one before; returns the final text and the number of replacements. Fails
// only when a pattern cannot finish its search (see above), naming the pattern.
Result<RedactedText> redact_text(const Redactor& redactor, std::string_view text);

// Redacts, in place, the string "content" of each object in the body's "messages" array and the
// string "text" of each object in a "content" array; nothing else. Returns the number of
// replacements (0 and the body untouched when redaction is off). On failure the body may be
// partly redacted and must not be forwarded.
Result<std::uint64_t> redact_request(const Redactor& redactor, nlohmann::ordered_json& body);

}  // namespace talvo::clientd
