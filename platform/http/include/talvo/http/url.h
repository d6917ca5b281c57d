// URLs through curl's URL API (a fresh handle for every parse), and the proxy check that the
// HTTPS client applies to its proxy setting.
#pragma once

#include <talvo/error.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::http {

struct ParsedUrl {
  std::string scheme;  // lower case
  // The host as the URL gives it; an IPv6 address keeps its square brackets. Absent when the
  // URL has none.
  std::optional<std::string> host;
};

// Parses an absolute URL of any scheme. Fails with curl's message for the fault.
Result<ParsedUrl> parse_url(std::string_view text);

// True when the host is "localhost" (any ASCII case), an IPv4 address with first octet 127,
// or the IPv6 address ::1. A URL without a host is not local.
bool is_local_url(const ParsedUrl& url);

// Whether the HTTPS client can use `text` as its proxy for all requests: a URL of the scheme
// http, https, socks4, socks4a, socks5 or socks5h with a host, or "host[:port]" (taken as
// http). Fails with curl's message, or "unsupported proxy scheme {}".
Result<void> check_proxy_url(std::string_view text);

}  // namespace talvo::http
