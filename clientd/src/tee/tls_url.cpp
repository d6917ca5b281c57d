#include "tee/tls_url.h"

#include "tee/shown_text.h"

#include <talvo/http/url.h>
#include <talvo/protocol/types.h>

#include <fmt/format.h>

namespace talvo::clientd {
namespace {

// Domain names compare without regard to ASCII case; the URL parser keeps them as written.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The part of a host after its first ".", or nothing when it has none.
std::optional<std::string_view> parent_domain(std::string_view host) {
  auto dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return host.substr(dot + 1);
}

// A dotted-quad IPv4 address (the URL parser writes every IPv4 form so) or a bracketed IPv6 one.
bool is_ip_address(std::string_view host) {
  if (host.starts_with('[')) return true;
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9' && digits < 3)
      value = value * 10 + static_cast<unsigned>(host[digits++] - '0');
    if (digits == 0 || value > 255) return false;
    host.remove_prefix(digits);
    if (++parts == 4) return host.empty();
    if (host.empty() || host.front() != '.') return false;
    host.remove_prefix(1);
  }
}

// The same host, or sibling domain names under one parent domain that is itself more than a
// top-level name. Addresses have no parent domain: 10.1.2.3 and 11.1.2.3 are unrelated hosts.
bool same_site(std::string_view tee, std::string_view gateway) {
  if (tee == gateway) return true;
  if (is_ip_address(tee) || is_ip_address(gateway)) return false;
  auto tee_parent = parent_domain(tee);
  auto gateway_parent = parent_domain(gateway);
  return tee_parent && gateway_parent && *tee_parent == *gateway_parent &&
         tee_parent->find('.') != std::string_view::npos;
}

}  // namespace

Result<std::string_view> attestation_tls_url(const Json& answer) {
  if (answer.is_object()) {
    auto it = answer.find("tls_url");
    if (it != answer.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return fail("the attestation has no tls_url");
}

Result<std::string> check_tls_url(std::string_view tls_url, std::string_view gateway_url) {
  std::string_view trimmed = protocol::trim_unicode_whitespace(tls_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto tee = http::parse_url(trimmed);
  if (!tee) return talvo::unexpected(tee.error().context("tls_url"));
  auto gateway = http::parse_url(gateway_url);
  if (!gateway) return talvo::unexpected(gateway.error().context("gateway_url"));
  if (!tee->host || !gateway->host) return fail("tls_url and gateway_url need host names");
  std::string tee_host = lower_ascii(*tee->host);
  std::string gateway_host = lower_ascii(*gateway->host);
  if (tee->scheme != "https" || !same_site(tee_host, gateway_host)) {
    return fail(fmt::format("the TEE's TLS endpoint {} is not https on the gateway's host {}", shown_text(trimmed),
                            gateway_host));
  }
  return std::string(trimmed);
}

}  // namespace talvo::clientd
