// The configuration reader on toml++.
//
// This is the one translation unit that compiles toml++ (header-only, with its unreleased
// features, which are what gives TOML 1.1.0: newlines and trailing commas in inline tables, \e
// and \xHH escapes, optional seconds). What the unreleased mode accepts beyond TOML 1.1.0 is
// refused: non-ASCII characters outside strings and comments (before toml++ sees them), "+" in
// bare keys and hexadecimal floats (after parsing).
//
// toml++ holds integers as signed 64-bit values. Integer literals beyond that range are read
// here instead: each is swapped, before a new parse, for a float literal of the same length (so
// every position stays), and remembered by its offset so that the records see the integer.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "config_file.h"
#include "string_literal.h"

#include <talvo/protocol/amount.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace talvo::clientd {

namespace {

using talvo::protocol::U128;

// How many out-of-range integer literals one text may hold before reading gives up on them
// (each costs one more parse of the whole text).
constexpr int kMaxWideIntegers = 32;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct ReadError {
  std::string message;
  Span span;
};

template <class T>
using Read = talvo::expected<T, ReadError>;

talvo::unexpected<ReadError> error_at(Span span, std::string message) {
  return talvo::unexpected(ReadError{std::move(message), span});
}

// Line starts of the text, to turn toml++'s line:column (columns in code points) into offsets.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  std::size_t offset(const toml::source_position& position) const {
    if (position.line == 0) return 0;
    std::size_t line = std::min<std::size_t>(position.line, starts_.size()) - 1;
    std::size_t at = starts_[line];
    for (std::size_t chars = 1; chars < position.column && at < text_.size() && text_[at] != '\n'; ++chars) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

  Span span(const toml::source_region& region) const { return {offset(region.begin), offset(region.end)}; }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// An integer literal beyond the signed 64-bit range.
struct WideInteger {
  bool negative = false;
  std::optional<U128> magnitude;  // nothing beyond 2^128 - 1

  std::string decimal() const {
    return (negative ? "-" : "") + talvo::protocol::format_u128(*magnitude);
  }
  bool fits_u64() const { return !negative && magnitude && *magnitude <= std::numeric_limits<std::uint64_t>::max(); }
  bool fits_i128() const {
    if (!magnitude) return false;
    U128 limit = U128{1} << 127;
    return negative ? *magnitude <= limit : *magnitude < limit;
  }
  bool fits_u128() const { return !negative && magnitude.has_value(); }
};

bool is_literal_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_' || c == 'x' ||
         c == 'o' || c == '+' || c == '-';
}

// Reads a TOML integer literal (decimal with optional sign, or 0x / 0o / 0b) of any size.
std::optional<WideInteger> parse_integer_literal(std::string_view text) {
  WideInteger out;
  unsigned base = 10;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  if (base == 10 && text.size() > 1 && text[0] == '0') return std::nullopt;
  U128 value = 0;
  bool overflow = false;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
      previous = c;
      continue;
    }
    unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10) : 99;
    if (digit >= base) return std::nullopt;
    auto scaled = talvo::protocol::checked_mul(value, base);
    auto next = scaled ? talvo::protocol::checked_add(*scaled, digit) : std::nullopt;
    if (!next) overflow = true; else value = *next;
    previous = c;
  }
  if (!overflow) out.magnitude = value;
  return out;
}

std::string strip_underscores(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

// When `error` is toml++'s refusal of an integer beyond 64 bits, the literal's byte range.
std::optional<Span> wide_literal_at(std::string_view text, const Positions& positions, const toml::parse_error& error) {
  std::string_view description = error.description();
  constexpr std::string_view kMarker = "' is not representable in 64 bits";
  std::size_t marker = description.find(kMarker);
  std::size_t quote = description.find('\'');
  if (marker == std::string_view::npos || quote == std::string_view::npos || quote >= marker) return std::nullopt;
  std::string quoted = strip_underscores(description.substr(quote + 1, marker - quote - 1));
  std::size_t at = std::min(positions.offset(error.source().begin), text.size());
  std::size_t begin = at, end = at;
  while (begin > 0 && is_literal_char(text[begin - 1])) --begin;
  while (end < text.size() && is_literal_char(text[end])) ++end;
  std::string candidate = strip_underscores(text.substr(begin, end - begin));
  if (!candidate.empty() && (candidate[0] == '+' || candidate[0] == '-')) candidate.erase(0, 1);
  if (candidate != quoted || end - begin < 3) return std::nullopt;
  return Span{begin, end};
}

// The first byte outside ASCII that stands outside every string and comment. TOML 1.1.0 allows
// such characters nowhere else, and toml++ 3.3 must never see one there: its code-point tables
// end in an unreachable branch for many of them (undefined behaviour).
std::optional<std::size_t> stray_non_ascii(std::string_view text) {
  std::size_t i = 0;
  auto closes = [&](char quote) { return text.substr(i, 3) == std::string(3, quote); };
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return i;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      bool multi_line = closes(c);
      i += multi_line ? 3 : 1;
      while (i < text.size()) {
        if (c == '"' && text[i] == '\\') {
          i += 2;
        } else if (multi_line && closes(c)) {
          i += 3;
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == c; ++extra) ++i;
          break;
        } else if (!multi_line && (text[i] == c || text[i] == '\n')) {
          ++i;
          break;
        } else {
          ++i;
        }
      }
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// The parsed document with the wide integers it held, keyed by their offsets.
struct Document {
  toml::table root;
  std::map<std::size_t, WideInteger> wide;
};

Read<Document> parse_document(std::string_view text, const Positions& positions) {
  if (auto stray = stray_non_ascii(text)) {
    std::size_t end = *stray + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return error_at({*stray, end}, "unexpected character: outside strings and comments only ASCII may appear");
  }
  std::string working(text);
  Document document;
  for (int round = 0;; ++round) {
    toml::parse_result parsed = toml::parse(std::string_view(working));
    if (parsed) {
      document.root = std::move(parsed).table();
      return document;
    }
    const toml::parse_error& error = parsed.error();
    auto literal = round < kMaxWideIntegers ? wide_literal_at(working, positions, error) : std::nullopt;
    auto value = literal ? parse_integer_literal(std::string_view(working).substr(literal->begin, literal->end - literal->begin))
                         : std::nullopt;
    if (!value) {
      std::size_t at = positions.offset(error.source().begin);
      return error_at({at, at}, std::string(error.description()));
    }
    document.wide[literal->begin] = *value;
    std::string placeholder = "0." + std::string(literal->end - literal->begin - 2, '0');
    working.replace(literal->begin, placeholder.size(), placeholder);
  }
}

// Refuses what toml++'s unreleased mode reads beyond TOML 1.1.0; the first such place in the
// text is reported.
class BeyondTomlCheck {
 public:
  BeyondTomlCheck(std::string_view text, const Positions& positions, const std::map<std::size_t, WideInteger>& wide)
      : text_(text), positions_(positions), wide_(wide) {}

  std::optional<ReadError> run(const toml::table& root) {
    visit(root);
    return found_;
  }

 private:
  static bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  void note(Span span, std::string message) {
    if (!found_ || span.begin < found_->span.begin) found_ = ReadError{std::move(message), span};
  }

  void visit(const toml::node& node) {
    if (const auto* table = node.as_table()) {
      for (auto&& [key, value] : *table) {
        Span span = positions_.span(key.source());
        bool quoted = span.begin < text_.size() && (text_[span.begin] == '"' || text_[span.begin] == '\'');
        if (!quoted) {
          for (char c : key.str())
            if (!is_bare_key_char(c)) {
              note(span, "invalid bare key: only A-Z, a-z, 0-9, _ and - may appear unquoted");
              break;
            }
        }
        visit(value);
      }
    } else if (const auto* array = node.as_array()) {
      for (const auto& element : *array) visit(element);
    } else if (node.is_floating_point()) {
      Span span = positions_.span(node.source());
      std::string_view literal = text_.substr(std::min(span.begin, text_.size()));
      if (!literal.empty() && (literal[0] == '+' || literal[0] == '-')) literal.remove_prefix(1);
      bool hex = literal.size() >= 2 && literal[0] == '0' && (literal[1] == 'x' || literal[1] == 'X');
      if (hex && !wide_.contains(span.begin))
        note(span, "hexadecimal floats are not part of TOML");
    }
  }

  std::string_view text_;
  const Positions& positions_;
  const std::map<std::size_t, WideInteger>& wide_;
  std::optional<ReadError> found_;
};

// A float written as Rust writes it: every digit in plain decimal, with a ".0" when integral.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string shortest = fmt::format("{}", value);
  std::string sign;
  if (shortest[0] == '-') sign = "-", shortest.erase(0, 1);
  int exponent = 0;
  if (std::size_t e = shortest.find('e'); e != std::string::npos) {
    exponent = std::stoi(shortest.substr(e + 1));
    shortest.resize(e);
  }
  std::size_t point = shortest.find('.');
  std::string digits = shortest;
  long whole = static_cast<long>(point == std::string::npos ? shortest.size() : point);
  if (point != std::string::npos) digits.erase(point, 1);
  long at = whole + exponent;
  std::string out;
  if (at <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-at), '0') + digits;
  } else if (static_cast<std::size_t>(at) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(at) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(at)) + "." + digits.substr(static_cast<std::size_t>(at));
  }
  return sign + out;
}

// "one of `a`, `b`, `c`", "`a` or `b`" or "`a`".
template <std::size_t N>
std::string expected_keys(const std::array<std::string_view, N>& keys) {
  if constexpr (N == 1) return fmt::format("`{}`", keys[0]);
  if constexpr (N == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", keys[i]);
  return out;
}

constexpr std::array<std::string_view, 18> kFileConfigKeys = {
    "listen",       "gateway_url",   "chain_id", "vault",       "master",           "key_file",
    "state_file",   "proxy",         "allow_remote", "allowed_hosts", "require_tee", "tee_pcr0",
    "tee_compose_hash", "tee_os_image", "tee_pccs_url", "idle_receipt_seconds", "redaction", "agents"};
constexpr std::array<std::string_view, 5> kAgentFileKeys = {"daily_cap_usd", "hard_cap", "token", "token_env", "policy"};
constexpr std::array<std::string_view, 2> kRedactionFileKeys = {"enabled", "custom"};
constexpr std::array<std::string_view, 2> kCustomPatternKeys = {"name", "pattern"};

// Reads the values of a document into the records.
class RecordReader {
 public:
  RecordReader(const Positions& positions, const std::map<std::size_t, WideInteger>& wide)
      : positions_(positions), wide_(wide) {}

  Read<FileConfig> file_config(const toml::table& root) {
    FileConfig out;
    std::array<bool, kFileConfigKeys.size()> seen{};
    auto failed = each_key(root, kFileConfigKeys, seen, [&](std::size_t index, const toml::node& value) {
      return read_file_config_field(out, index, value);
    });
    if (failed) return talvo::unexpected(*failed);
    for (std::size_t index : {1u, 2u, 3u, 4u})
      if (!seen[index]) return error_at({0, 0}, fmt::format("missing field `{}`", kFileConfigKeys[index]));
    return out;
  }

 private:
  Span span(const toml::node& node) const { return positions_.span(node.source()); }

  const WideInteger* wide_integer(const toml::node& node) const {
    if (!node.is_floating_point()) return nullptr;
    auto it = wide_.find(positions_.offset(node.source().begin));
    return it == wide_.end() ? nullptr : &it->second;
  }

  std::string describe(const toml::node& node) const {
    if (const WideInteger* wide = wide_integer(node)) {
      if (wide->fits_u64()) return fmt::format("integer `{}`", wide->decimal());
      return fmt::format("integer `{}` as {}", wide->decimal(), wide->fits_i128() ? "i128" : "u128");
    }
    switch (node.type()) {
      case toml::node_type::string: return "string " + quote_literal(node.as_string()->get());
      case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
      case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
      case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
      case toml::node_type::array: return "sequence";
      default: return "map";  // tables and the date-time kinds
    }
  }

  // The refusal of `node` where `expected` was wanted.
  talvo::unexpected<ReadError> refuse(const toml::node& node, std::string_view expected) const {
    const WideInteger* wide = wide_integer(node);
    if (wide && !wide->fits_u64() && !wide->fits_i128() && !wide->fits_u128())
      return error_at(span(node), "integer number overflowed");
    return error_at(span(node), fmt::format("invalid type: {}, expected {}", describe(node), expected));
  }

  // The record rules: every key in byte order, matched against `keys`, then handed to `read`.
  template <std::size_t N, class ReadField>
  std::optional<ReadError> each_key(const toml::table& table, const std::array<std::string_view, N>& keys,
                                    std::array<bool, N>& seen, ReadField&& read) {
    // toml::table is ordered by std::string comparison, which is byte order.
    for (auto&& [key, value] : table) {
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i)
        if (key.str() == keys[i]) index = i;
      if (index == N)
        return ReadError{fmt::format("unknown field `{}`, expected {}", key.str(), expected_keys(keys)),
                         positions_.span(key.source())};
      if (auto failed = read(index, value)) return failed;
      seen[index] = true;
    }
    return std::nullopt;
  }

  // Each array element, by position, as the value of the record's key of that index.
  template <class ReadField>
  std::optional<ReadError> each_element(const toml::array& array, std::size_t keys, ReadField&& read) {
    for (std::size_t i = 0; i < std::min(keys, array.size()); ++i)
      if (auto failed = read(i, *array.get(i))) return failed;
    return std::nullopt;
  }

  Read<std::string> text(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return refuse(node, "a string");
  }

  Read<std::filesystem::path> path(const toml::node& node) {
    if (const auto* s = node.as_string()) return std::filesystem::path(s->get());
    return refuse(node, "path string");
  }

  Read<bool> boolean(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return refuse(node, "a boolean");
  }

  Read<std::uint64_t> u64(const toml::node& node) {
    if (const auto* i = node.as_integer()) {
      if (i->get() < 0) return error_at(span(node), fmt::format("invalid value: integer `{}`, expected u64", i->get()));
      return static_cast<std::uint64_t>(i->get());
    }
    if (const WideInteger* wide = wide_integer(node); wide && wide->fits_u64()) return static_cast<std::uint64_t>(*wide->magnitude);
    return refuse(node, "u64");
  }

  Read<std::vector<std::string>> strings(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) return refuse(node, "a sequence");
    std::vector<std::string> out;
    for (const auto& element : *array) {
      auto value = text(element);
      if (!value) return talvo::unexpected(value.error());
      out.push_back(std::move(*value));
    }
    return out;
  }

  Read<SocketAddress> socket_address(const toml::node& node) {
    const auto* s = node.as_string();
    if (s == nullptr) return refuse(node, "socket address");
    auto address = parse_socket_address(s->get());
    if (!address) return error_at(span(node), "invalid socket address syntax");
    return *address;
  }

  template <class T, class Field>
  static std::optional<ReadError> assign(Read<T> value, Field& field) {
    if (!value) return value.error();
    field = std::move(*value);
    return std::nullopt;
  }

  std::optional<ReadError> read_file_config_field(FileConfig& out, std::size_t index, const toml::node& value) {
    switch (index) {
      case 0: return assign(socket_address(value), out.listen);
      case 1: return assign(text(value), out.gateway_url);
      case 2: return assign(u64(value), out.chain_id);
      case 3: return assign(text(value), out.vault);
      case 4: return assign(text(value), out.master);
      case 5: return assign(path(value), out.key_file);
      case 6: return assign(path(value), out.state_file);
      case 7: return assign(text(value), out.proxy);
      case 8: return assign(boolean(value), out.allow_remote);
      case 9: return assign(strings(value), out.allowed_hosts);
      case 10: return assign(boolean(value), out.require_tee);
      case 11: return assign(strings(value), out.tee_pcr0);
      case 12: return assign(strings(value), out.tee_compose_hash);
      case 13: return assign(strings(value), out.tee_os_image);
      case 14: return assign(text(value), out.tee_pccs_url);
      case 15: return assign(u64(value), out.idle_receipt_seconds);
      case 16: return assign(redaction_file(value), out.redaction);
      default: return assign(agents_map(value), out.agents);
    }
  }

  // `visit_agents_map`: a table of agent tables, in byte order of the names.
  Read<std::map<std::string, AgentFile>> agents_map(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) return refuse(node, "a map");
    std::map<std::string, AgentFile> out;
    for (auto&& [name, value] : *table) {
      auto agent = agent_file(value);
      if (!agent) return talvo::unexpected(agent.error());
      out.emplace(std::string(name.str()), std::move(*agent));
    }
    return out;
  }

  std::optional<ReadError> read_agent_field(AgentFile& out, std::size_t index, const toml::node& value) {
    switch (index) {
      case 0: return assign(text(value), out.daily_cap_usd);
      case 1: return assign(boolean(value), out.hard_cap);
      case 2: return assign(text(value), out.token);
      case 3: return assign(text(value), out.token_env);
      default: return assign(path(value), out.policy);
    }
  }

  // `deserialize_agent_file`.
  Read<AgentFile> agent_file(const toml::node& node) {
    AgentFile out;
    auto read = [&](std::size_t index, const toml::node& value) { return read_agent_field(out, index, value); };
    std::optional<ReadError> failed;
    if (const auto* table = node.as_table()) {
      std::array<bool, kAgentFileKeys.size()> seen{};
      failed = each_key(*table, kAgentFileKeys, seen, read);
    } else if (const auto* array = node.as_array()) {
      failed = each_element(*array, kAgentFileKeys.size(), read);
    } else {
      return refuse(node, "struct AgentFile");
    }
    if (failed) return talvo::unexpected(*failed);
    return out;
  }

  std::optional<ReadError> read_redaction_field(RedactionFile& out, std::size_t index, const toml::node& value) {
    if (index == 0) return assign(boolean(value), out.enabled);
    return assign(custom_patterns(value), out.custom);
  }

  // `deserialize_redaction_file`.
  Read<RedactionFile> redaction_file(const toml::node& node) {
    RedactionFile out;
    auto read = [&](std::size_t index, const toml::node& value) { return read_redaction_field(out, index, value); };
    std::optional<ReadError> failed;
    if (const auto* table = node.as_table()) {
      std::array<bool, kRedactionFileKeys.size()> seen{};
      failed = each_key(*table, kRedactionFileKeys, seen, read);
    } else if (const auto* array = node.as_array()) {
      failed = each_element(*array, kRedactionFileKeys.size(), read);
    } else {
      return refuse(node, "struct RedactionFile");
    }
    if (failed) return talvo::unexpected(*failed);
    return out;
  }

  // `deserialize_custom_patterns`.
  Read<std::vector<CustomPattern>> custom_patterns(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) return refuse(node, "a sequence");
    std::vector<CustomPattern> out;
    for (const auto& element : *array) {
      auto pattern = custom_pattern(element);
      if (!pattern) return talvo::unexpected(pattern.error());
      out.push_back(std::move(*pattern));
    }
    return out;
  }

  // `deserialize_custom_pattern`.
  Read<CustomPattern> custom_pattern(const toml::node& node) {
    CustomPattern out;
    auto read = [&](std::size_t index, const toml::node& value) {
      return index == 0 ? assign(text(value), out.name) : assign(text(value), out.pattern);
    };
    if (const auto* table = node.as_table()) {
      std::array<bool, kCustomPatternKeys.size()> seen{};
      if (auto failed = each_key(*table, kCustomPatternKeys, seen, read)) return talvo::unexpected(*failed);
      for (std::size_t index : {0u, 1u})
        if (!seen[index]) return error_at(span(node), fmt::format("missing field `{}`", kCustomPatternKeys[index]));
      return out;
    }
    if (const auto* array = node.as_array()) {
      if (array->size() < kCustomPatternKeys.size())
        return error_at(span(node), fmt::format("invalid length {}, expected struct CustomPattern with 2 elements", array->size()));
      if (auto failed = each_element(*array, kCustomPatternKeys.size(), read)) return talvo::unexpected(*failed);
      return out;
    }
    return refuse(node, "struct CustomPattern");
  }

  const Positions& positions_;
  const std::map<std::size_t, WideInteger>& wide_;
};

}  // namespace

talvo::expected<FileConfig, ConfigFileError> parse_file_config(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  Positions positions(text);
  auto as_error = [&](const ReadError& e) {
    return talvo::unexpected(ConfigFileError(e.message, e.span.begin, e.span.end, std::string(text)));
  };
  auto document = parse_document(text, positions);
  if (!document) return as_error(document.error());
  if (auto beyond = BeyondTomlCheck(text, positions, document->wide).run(document->root)) return as_error(*beyond);
  auto config = RecordReader(positions, document->wide).file_config(document->root);
  if (!config) return as_error(config.error());
  return std::move(*config);
}

}  // namespace talvo::clientd
