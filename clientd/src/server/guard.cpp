#include "server/guard.h"

#include <talvo/protocol/types.h>

#include <algorithm>
#include <string>

namespace talvo::clientd {

namespace {

// A `host` value the guard takes as it is: visible ASCII, space and tab only.
bool printable_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view host_part(std::string_view full) {
  if (full.starts_with('[')) {
    std::string_view inside = full.substr(1);
    return inside.substr(0, inside.find(']'));
  }
  auto colon = full.rfind(':');
  return colon == std::string_view::npos ? full : full.substr(0, colon);
}

ApiError refusal(std::string message) { return api_error(ErrorCode::Forbidden, std::move(message)); }

}  // namespace

bool host_allowed(const Config& config, std::string_view host_text) {
  const std::string full = ascii_lower(protocol::trim_unicode_whitespace(host_text));
  const std::string_view host = host_part(full);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  for (const auto& entry : config.allowed_hosts)
    if (entry == host || entry == full) return true;
  return config.allowed_hosts.empty() && config.allow_remote;
}

std::optional<ApiError> guard_local_request(const Config& config, const GuardedRequest& request) {
  if (request.has_origin) return refusal("requests from web pages are refused");
  std::optional<std::string_view> host_text;
  if (request.host && printable_ascii(*request.host))
    host_text = request.host;
  else if (request.authority && !request.authority->empty())
    host_text = request.authority;
  if (!host_text || !host_allowed(config, *host_text)) return refusal("unexpected Host header");
  return std::nullopt;
}

}  // namespace talvo::clientd
