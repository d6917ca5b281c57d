// The local-request guard: the first code that sees a request. It refuses requests sent by web
// pages (they carry `origin`) and requests addressed to a host that is neither a loopback name nor
// one the user configured, so that a browser page or a rebound DNS name can never reach the
// agents' API, the spending caps or the gateway.
#pragma once

#include "base/api_error.h"
#include "config/config.h"

#include <optional>
#include <string_view>

namespace talvo::clientd {

// What the guard reads of a request: nothing but these.
struct GuardedRequest {
  bool has_origin = false;
  std::optional<std::string_view> host;       // the first `host` header, as received
  std::optional<std::string_view> authority;  // h2 `:authority`, or the authority of an absolute-form target
};

// Whether `host_text` names a host the daemon serves: after trimming white space and lower-casing
// A-Z, its host part ("[v6]" unbracketed, else the text before the last ":") is exactly
// "localhost", "127.0.0.1" or "::1", or an entry of `allowed_hosts` equals the host part or the
// whole text; with no entries, `allow_remote` admits any host.
bool host_allowed(const Config& config, std::string_view host_text);

// Nothing when the request may pass; otherwise the refusal (403 forbidden): "requests from web
// pages are refused" when `origin` is present, "unexpected Host header" when no usable host text
// exists or the host is not allowed.
std::optional<ApiError> guard_local_request(const Config& config, const GuardedRequest& request);

}  // namespace talvo::clientd
