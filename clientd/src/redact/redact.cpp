#include "redact/redact.h"

#include "redact/redact_custom.h"
#include "redact/redact_detectors.h"
#include "redact/redact_pass.h"

#include <fmt/format.h>

namespace talvo::clientd {

Result<std::vector<CustomRedaction>> compile_custom_patterns(const std::vector<RedactionPattern>& patterns) {
  std::vector<CustomRedaction> compiled;
  compiled.reserve(patterns.size());
  for (const auto& pattern : patterns) {
    // The engine judges the pattern as written, so that its errors point into it.
    if (auto valid = Regex::check_syntax(pattern.pattern); !valid)
      return fail(fmt::format("redaction {}: {}", pattern.name, valid.error().chain_text()));
    auto regex = Regex::compile(rewrite_custom_pattern(pattern.pattern), MatchBudget::ProportionalToSubject);
    if (!regex) return fail(fmt::format("redaction {}: {}", pattern.name, regex.error().chain_text()));
    compiled.push_back(CustomRedaction{fmt::format("[{}]", pattern.name), *std::move(regex)});
  }
  return compiled;
}

namespace {

// One pass over `current`; its output goes to `spare`, which then changes places with `current`,
// so that a text needs two buffers however many passes change it.
Result<std::uint64_t> run_pass(std::string& current, std::string& spare, MatchSource source, std::string_view label,
                               AcceptRule accept, WorkMeter& meter) {
  auto count = redact_pass_into(current, source, label, accept, spare, &meter);
  if (!count)
    return talvo::unexpected(count.error().context(fmt::format("redaction pattern {} could not finish", label)));
  if (*count > 0) current.swap(spare);
  return count;
}

Result<RedactedText> redact_text_within(const Redactor& redactor, std::string_view text, WorkMeter& meter) {
  RedactedText out{std::string(text), 0};
  std::string spare;
  for (const auto& detector : builtin_detectors()) {
    const PassPlan plan = detector.pass_plan();
    auto count = run_pass(out.text, spare, plan.source, detector.label, plan.accept, meter);
    if (!count) return talvo::unexpected(count.error());
    out.count += *count;
  }
  for (const auto& custom : redactor.custom) {
    auto count = run_pass(out.text, spare, custom.regex, custom.label, accept_every_match, meter);
    if (!count) return talvo::unexpected(count.error());
    out.count += *count;
  }
  return out;
}

}  // namespace

Result<RedactedText> redact_text(const Redactor& redactor, std::string_view text) {
  WorkMeter meter;
  return redact_text_within(redactor, text, meter);
}

namespace {

// Redacts one JSON string in place when anything in it was replaced.
Result<std::uint64_t> redact_string(const Redactor& redactor, nlohmann::ordered_json& value, WorkMeter& meter) {
  auto redacted = redact_text_within(redactor, value.get_ref<const std::string&>(), meter);
  if (!redacted) return talvo::unexpected(redacted.error());
  if (redacted->count > 0) value = std::move(redacted->text);
  return redacted->count;
}

}  // namespace

Result<std::uint64_t> redact_request(const Redactor& redactor, nlohmann::ordered_json& body) {
  if (!redactor.enabled || !body.is_object()) return std::uint64_t{0};
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::uint64_t{0};
  // One budget for the whole request, so that its work is bounded by its size however many texts
  // it holds.
  WorkMeter meter;
  std::uint64_t total = 0;
  for (auto& message : *messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end()) continue;
    if (content->is_string()) {
      auto count = redact_string(redactor, *content, meter);
      if (!count) return talvo::unexpected(count.error());
      total += *count;
    } else if (content->is_array()) {
      for (auto& part : *content) {
        if (!part.is_object()) continue;
        auto text = part.find("text");
        if (text == part.end() || !text->is_string()) continue;
        auto count = redact_string(redactor, *text, meter);
        if (!count) return talvo::unexpected(count.error());
        total += *count;
      }
    }
  }
  return total;
}

}  // namespace talvo::clientd
