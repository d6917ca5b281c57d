#include "redact_detectors.h"

#include "redact_direct.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace talvo::clientd {

namespace {

// <W> below stands for kWordClass; every "\b" of a pattern sits next to a character whose class is known,
// so it becomes a single look-around: before a word character "(?<!<W>)", after one "(?!<W>)".

// "\b" before the local part, whose first character may be a word character ([a-z0-9_], with
// K and long s by case folding) or not ([.%+-]). The local part cannot hold '@', so it must run
// up to the '@': it takes the whole run, and a failure after it fails every start inside the
// run as well, hence (*SKIP). A domain label is followed by '.', which it cannot hold, so it
// never gives back characters (atomic; this also keeps the stack at one frame per label). A
// top-level label followed by a letter is no word boundary, so it takes all its letters.
constexpr std::string_view kEmailEngine =
    R"((?i)(?:(?<!<W>)(?=[a-z0-9_])|(?<=<W>)(?=[.%+-]))[a-z0-9._%+-]++(*SKIP)@)"
    R"((?:(?>[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)\.)+[a-z]{2,}+(?!<W>))";

// Every repeat is followed by a character it cannot take (':' or '.'), and once two ':' groups
// are matched the rest cannot fail, so nothing ever gives back: all repeats are possessive. The
// leading hex run is the same for every start inside it, hence (*SKIP).
constexpr std::string_view kIpv6Engine = R"((?i)[0-9a-f]*+(*SKIP)(?::[0-9a-f]*+){2,}+(?:\.[0-9]++){0,3}+)";

// Starts and ends with a digit (a word character).
constexpr std::string_view kIpv4EngineTemplate = R"((?<!<W>){}(?:\.{}){{3}}(?!<W>))";

std::string with_word_class(std::string_view pattern) {
  constexpr std::string_view kPlaceholder = "<W>";
  std::string out;
  for (auto at = pattern.find(kPlaceholder); at != std::string_view::npos; at = pattern.find(kPlaceholder)) {
    out += pattern.substr(0, at);
    out += kWordClass;
    pattern.remove_prefix(at + kPlaceholder.size());
  }
  out += pattern;
  return out;
}

Regex compile_builtin(std::string_view name, const std::string& pattern) {
  auto compiled = Regex::compile(pattern, MatchBudget::Unlimited);
  if (!compiled) {
    std::fprintf(stderr, "built-in pattern is valid: %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 compiled.error().chain_text().c_str());
    std::abort();
  }
  return *std::move(compiled);
}

// The ASCII characters that each pattern can match.
constexpr std::string_view kEmailAscii =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._%+-@";
constexpr std::string_view kIpv6Ascii = "0123456789abcdefABCDEF:.";

// The shortest matches: "a@b.cd", "::", "1.2.3.4".
constexpr std::size_t kEmailMinBytes = 6;
constexpr std::size_t kIpv6MinBytes = 2;
constexpr std::size_t kIpv4MinChars = 7;

std::array<Detector, 5> build_detectors() {
  const std::string ipv4 = fmt::format(fmt::runtime(kIpv4EngineTemplate), ipv4_octet_pattern, ipv4_octet_pattern);
  // Every e-mail match holds its '@' and every IPv6 match ':'. An IPv4 match is a run of digits
  // and dots; prose is full of dots but seldom of such runs.
  return {{
      {"email", "[email]", compile_builtin("email", with_word_class(kEmailEngine)),
       make_search_hints('@', kEmailAscii, kEmailMinBytes), nullptr, accept_email},
      {"ipv6", "[ip]", compile_builtin("ipv6", std::string(kIpv6Engine)),
       make_search_hints(':', kIpv6Ascii, kIpv6MinBytes), nullptr, accept_ipv6},
      {"ipv4", "[ip]", compile_builtin("ipv4", with_word_class(ipv4)), make_run_hints('.', kIpv4Chars, kIpv4MinChars),
       nullptr, accept_ipv4},
      {"card", "[card]", std::nullopt, {}, find_card_match, accept_card},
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
