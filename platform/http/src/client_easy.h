// The curl options of one request: the client's settings and the request's own URL, method,
// header fields and body. Callbacks are the transfer's business.
#pragma once

#include "client_core.h"
#include "client_curl.h"

#include <talvo/error.h>
#include <talvo/http/client.h>

#include <string_view>

namespace talvo::http::detail {

// Parses an absolute http or https URL. Fails with curl's message or "unsupported URL scheme {}".
Result<UrlHandle> parse_request_url(std::string_view text);

// The header list curl is to send for `request`: its fields, and what keeps curl's own defaults
// out. Fails on a method that is no HTTP token or a header field that cannot be sent as it is.
Result<SlistHandle> check_request(const ClientRequest& request);

// Sets `easy` up for `request` with the client's `settings`. `request`, `url` and `header_list`
// must outlive the transfer.
void configure_request(CURL* easy, const ClientSettings& settings, const ClientRequest& request, CURLU* url,
                       curl_slist* header_list);

}  // namespace talvo::http::detail
