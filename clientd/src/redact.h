// Redaction of personal data in chat requests: the five built-in detectors, then the configured
// custom patterns, over the text of every message.
//
// Safety: a search that the regular-expression engine cannot finish (JIT stack or match limit)
// is an error, never "no match". The built-in patterns match in linear time and their limits are
// sized so that no input the daemon accepts reaches them; a configured pattern that backtracks
// without end reaches its limit, and the request must then be refused rather than forwarded.
#pragma once

#include "config_file.h"
#include "error.h"
#include "redact_regex.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::clientd {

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
// at most 1 MiB). At the first pattern that does not compile it fails with
// "redaction {name}: {engine error}" and compiles none after it.
Result<std::vector<CustomRedaction>> compile_custom_patterns(const std::vector<CustomPattern>& patterns);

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
