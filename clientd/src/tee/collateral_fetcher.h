// Intel's collateral fetched through the daemon's own collateral client: the DCAP verifier knows
// which documents a quote needs and where they are, but does no networking itself.
#pragma once

#include <talvo/dcap/collateral.h>
#include <talvo/dcap/retrieve.h>
#include <talvo/error.h>
#include <talvo/http/client.h>
#include <talvo/http/fields.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace talvo::clientd {

// One answer of the collateral service, whatever its status.
using CollateralAnswer = dcap::FetchAnswer;

// A collateral document is some kilobytes (a CRL of a large CA some hundreds); a body longer than
// this is refused as a failed fetch.
inline constexpr std::size_t kMaxCollateralBodyBytes = 16 * 1024 * 1024;

// The answer's header fields as the verifier reads them: names in lower case; a field whose value
// holds a byte outside 0x20 to 0x7E other than tab is left out; of a name given more than once
// the last value stays.
std::map<std::string, std::string> collateral_headers(const http::Fields& fields);

// One GET of the absolute URL `url` with `client`, no header fields of its own: the status, the
// headers (collateral_headers) and the whole body. Never judges the status. Fails with the HTTPS
// client's error: a URL it cannot use (nothing is sent), no answer, a body that cannot be read or
// is longer than kMaxCollateralBodyBytes.
boost::asio::awaitable<Result<CollateralAnswer>> pccs_http_get(http::Client client, std::string url);

// The collateral of `quote` under the service's base URL `base_url`, every document fetched with
// pccs_http_get through `client`, the root CA CRL from `root_der`'s distribution point when the
// service has none. Fails with the retrieval's chain of causes. `root_der` must stay valid until
// the call returns.
boost::asio::awaitable<Result<dcap::Collateral>> fetch_collateral(http::Client client, std::string base_url,
                                                                  std::vector<std::uint8_t> quote,
                                                                  std::span<const std::uint8_t> root_der);

}  // namespace talvo::clientd
