#include <talvo/dcap/collateral.h>

#include <talvo/dcap/hex.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

namespace talvo::dcap {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the extent of each member of the top-level JSON object in `text` without building a
// tree, so that a member's value can be handed on as the exact bytes received. It only walks
// the structure; the caller has nlohmann check the whole text for validity.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : text_(text) {}

  // Member name (as written between its quotes) → raw value text, or nothing when the text is
  // not a single object or a name occurs twice.
  std::optional<std::map<std::string, std::string_view>> scan() {
    std::map<std::string, std::string_view> members;
    skip_space();
    if (!eat('{')) return std::nullopt;
    skip_space();
    if (eat('}')) return finish(members);
    for (;;) {
      skip_space();
      auto key_start = pos_;
      if (!skip_string()) return std::nullopt;
      std::string key(text_.substr(key_start + 1, pos_ - key_start - 2));
      skip_space();
      if (!eat(':')) return std::nullopt;
      skip_space();
      auto value_start = pos_;
      if (!skip_value()) return std::nullopt;
      if (!members.emplace(std::move(key), text_.substr(value_start, pos_ - value_start)).second) {
        return std::nullopt;
      }
      skip_space();
      if (eat(',')) continue;
      if (eat('}')) return finish(members);
      return std::nullopt;
    }
  }

 private:
  std::optional<std::map<std::string, std::string_view>> finish(std::map<std::string, std::string_view>& m) {
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return std::move(m);
  }
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool skip_string() {
    if (!eat('"')) return false;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) return false;
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // A nested value is skipped by counting brackets, strings skipped whole; no recursion.
  bool skip_value() {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        char d = text_[pos_];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    auto start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']') {
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

Result<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return fail(std::string("missing string \"") + name + "\"");
  return it->get<std::string>();
}

}  // namespace

Result<SignedBody> split_signed_body(std::string_view json, std::string_view member) {
  auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded()) return fail("the answer is not JSON");
  auto members = MemberScanner(json).scan();
  if (!members || !parsed.is_object()) return fail("the answer is not one JSON object with unique members");
  auto body = members->find(std::string(member));
  if (body == members->end() || body->second.empty() || body->second.front() != '{') {
    return fail("the answer has no \"" + std::string(member) + "\" object");
  }
  auto signature = members->find("signature");
  auto signature_json = parsed.find("signature");
  if (signature == members->end() || signature_json == parsed.end() || !signature_json->is_string()) {
    return fail("the answer has no \"signature\" string");
  }
  auto decoded = decode_hex(signature_json->get<std::string>());
  if (!decoded) return talvo::unexpected(decoded.error().context("the signature"));
  return SignedBody{std::string(body->second), std::move(*decoded)};
}

Result<Collateral> collateral_from_json(std::string_view json) {
  auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("the collateral is not a JSON object");
  Collateral c;
  struct TextField {
    const char* name;
    std::string* target;
  };
  for (auto [name, target] : {TextField{"pck_crl_issuer_chain", &c.pck_crl_issuer_chain},
                              TextField{"tcb_info_issuer_chain", &c.tcb_info_issuer_chain},
                              TextField{"qe_identity_issuer_chain", &c.qe_identity_issuer_chain},
                              TextField{"tcb_info", &c.tcb_info}, TextField{"qe_identity", &c.qe_identity}}) {
    auto value = string_member(parsed, name);
    if (!value) return talvo::unexpected(value.error());
    *target = std::move(*value);
  }
  struct HexField {
    const char* name;
    std::vector<std::uint8_t>* target;
  };
  for (auto [name, target] : {HexField{"root_ca_crl", &c.root_ca_crl}, HexField{"pck_crl", &c.pck_crl},
                              HexField{"tcb_info_signature", &c.tcb_info_signature},
                              HexField{"qe_identity_signature", &c.qe_identity_signature}}) {
    auto value = string_member(parsed, name);
    if (!value) return talvo::unexpected(value.error());
    auto bytes = decode_hex(*value);
    if (!bytes) return talvo::unexpected(bytes.error().context(name));
    *target = std::move(*bytes);
  }
  return c;
}

}  // namespace talvo::dcap
