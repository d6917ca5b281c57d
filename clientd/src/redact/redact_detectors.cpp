#include "redact/redact_detectors.h"

#include "redact/redact_custom.h"
#include "redact/redact_direct.h"

#include <talvo/error.h>

#include <fmt/format.h>

namespace talvo::clientd {

namespace {

// Every repeat is followed by a character it cannot take (':' or '.'), and once two ':' groups
// are matched the rest cannot fail, so nothing ever gives back: all repeats are possessive. The
// leading hex run is the same for every start inside it, hence (*SKIP).
constexpr std::string_view kIpv6Engine = R"((?i)[0-9a-f]*+(*SKIP)(?::[0-9a-f]*+){2,}+(?:\.[0-9]++){0,3}+)";

Regex compile_builtin(std::string_view name, const std::string& pattern) {
  auto compiled = Regex::compile(pattern, MatchBudget::Unlimited);
  if (!compiled) panic(fmt::format("built-in pattern is valid: {}: {}", name, compiled.error().chain_text()));
  return *std::move(compiled);
}

// The ASCII characters that the IPv6 pattern can match, and its shortest match, "::".
constexpr std::string_view kIpv6Ascii = "0123456789abcdefABCDEF:.";
constexpr std::size_t kIpv6MinBytes = 2;

std::array<Detector, 5> build_detectors() {
  // Every IPv6 match holds a ':'.
  return {{
      {"email", "[email]", std::nullopt, {}, find_email_match, accept_email},
      {"ipv6", "[ip]", compile_builtin("ipv6", with_work_callouts(kIpv6Engine)),
       make_search_hints(':', kIpv6Ascii, kIpv6MinBytes), nullptr, accept_ipv6},
      {"ipv4", "[ip]", std::nullopt, {}, find_ipv4_match, accept_ipv4, find_accepted_ipv4_match},
      {"card", "[card]", std::nullopt, {}, find_card_match, accept_card, find_accepted_card_match},
      {"phone", "[phone]", std::nullopt, {}, find_phone_match, accept_phone},
  }};
}

}  // namespace

std::string ipv4_pattern() {
  std::string out;
  std::string_view rest = ipv4_template;
  for (auto at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    out += rest.substr(0, at);
    out += ipv4_octet_pattern;
    rest.remove_prefix(at + 2);
  }
  out += rest;
  return out;
}

std::string with_unicode_word_boundaries(std::string_view pattern) {
  const std::string w(kWordClass);
  const std::string boundary = "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern[i + 1] == 'b' ? boundary : std::string(pattern.substr(i, 2));
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

const std::array<Detector, 5>& builtin_detectors() {
  static const std::array<Detector, 5> detectors = build_detectors();
  return detectors;
}

}  // namespace talvo::clientd
