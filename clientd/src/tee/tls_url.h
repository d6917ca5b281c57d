// The TEE's own TLS endpoint, as the attestation answer names it, tied to the configured gateway's
// host so that an attested gateway cannot send the daemon to a host of another domain.
#pragma once

#include "tee/attestation.h"

#include <talvo/error.h>

#include <string>
#include <string_view>

namespace talvo::clientd {

// The answer's "tls_url" text, borrowed from `answer`. Fails with "the attestation has no
// tls_url" when the answer is no object or its "tls_url" is missing or not a string.
Result<std::string_view> attestation_tls_url(const Json& answer);

// The normalised endpoint: `tls_url` with white space trimmed at both ends and every trailing "/"
// removed, returned as written (not as the URL parser rewrites it), so request paths are appended
// to it. It must be https, on the gateway's host or on a sibling host of the same parent domain
// (tee.x.y for api.x.y, but not for x.y and not b.y for a.y); ports and paths are not compared.
// Fails with "tls_url" or "gateway_url" over the URL parser's error, "tls_url and gateway_url
// need host names", or "the TEE's TLS endpoint {} is not https on the gateway's host {}".
Result<std::string> check_tls_url(std::string_view tls_url, std::string_view gateway_url);

}  // namespace talvo::clientd
