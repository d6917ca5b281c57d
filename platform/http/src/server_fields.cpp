#include "server_fields.h"

#include <boost/beast/http/status.hpp>

#include <array>
#include <fmt/format.h>

namespace talvo::http::detail {

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

// A value may hold any byte but the three that end or break a header line, and no white space
// at its ends (which the protocols strip or refuse).
bool is_field_value(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  if (text.empty()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(text.front()) && !blank(text.back());
}

// Fields that describe the connection or the framing, which the server alone writes.
bool is_servers_own(std::string_view name) {
  constexpr std::array<std::string_view, 7> kOwn = {
      "content-length", "connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection", "te"};
  for (auto own : kOwn)
    if (same_field_name(name, own)) return true;
  return false;
}

}  // namespace

Result<void> prepare_answer(unsigned status, Fields& fields) {
  if (status < 200 || status > 599) return fail(fmt::format("the answer status {} is not a final status", status));
  for (const auto& field : fields) {
    if (!is_token(field.name)) return fail(fmt::format("the answer field name \"{}\" is not a token", field.name));
    if (!is_field_value(field.value))
      return fail(
          fmt::format("the value of the answer field {} holds a line break, NUL or white space at an end", field.name));
  }
  std::erase_if(fields, [](const Field& field) { return is_servers_own(field.name); });
  return {};
}

std::string_view reason_phrase(unsigned status) {
  auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return {};
  auto text = boost::beast::http::obsolete_reason(known);
  return text.starts_with('<') ? std::string_view{} : std::string_view(text.data(), text.size());
}

}  // namespace talvo::http::detail
