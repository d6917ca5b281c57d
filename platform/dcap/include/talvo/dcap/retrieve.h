// Retrieval of a quote's collateral from a provisioning certification service (Intel's PCS or a
// caching service with the same API, version 4) through a fetch that the caller supplies. The
// verifier does no networking itself: every document is one GET through that fetch.
//
// Retrieval is continuation-passing so that the caller can drive its fetch from any event loop
// without blocking a thread: each fetch hands its answer to a callback, which starts the next
// one; the last calls `done`. A fetch may also answer inline, before it returns.
#pragma once

#include <talvo/dcap/collateral.h>
#include <talvo/dcap/intel_root.h>
#include <talvo/error.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::dcap {

// One answer of the service, whatever its status: header names in lower case.
struct FetchAnswer {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;
};

using FetchDone = std::function<void(Result<FetchAnswer>)>;
// GET of an absolute URL; must call `done` exactly once, with the answer or the error that kept
// it from coming.
using Fetch = std::function<void(const std::string& url, FetchDone done)>;
using CollateralDone = std::function<void(Result<Collateral>)>;

// The documents' URLs for a quote under a base URL (trailing "/" removed):
//   {base}/tdx/certification/v4/tcb?fmspc={FMSPC}    (TCB-Info-Issuer-Chain)
//   {base}/tdx/certification/v4/qe/identity           (SGX-Enclave-Identity-Issuer-Chain)
//   {base}/sgx/certification/v4/pckcrl?ca={platform|processor}&encoding=der  (SGX-PCK-CRL-Issuer-Chain)
//   {base}/sgx/certification/v4/rootcacrl
// FMSPC and CA come from the quote's PCK leaf certificate. An SGX quote asks for
// {base}/sgx/certification/v4/tcb and {base}/sgx/certification/v4/qe/identity instead.
//
// Only a caching service (PCCS) serves the root CA CRL under the base URL; Intel's own service
// does not. The CRL is then taken from the CRL distribution point of the trusted root, which
// names where its issuer (the root itself) publishes it: for Intel's root
// https://certificates.trustedservices.intel.com/IntelSGXRootCA.der. The URL comes from the
// built-in root, never from the quote, so a gateway cannot choose what the daemon fetches.
struct CollateralUrls {
  std::string tcb_info;
  std::string qe_identity;
  std::string pck_crl;
  std::string root_ca_crl;
  std::string root_ca_crl_distribution_point;  // empty when the trusted root names none
};

// Fails when the quote does not decode, its PCK leaf names no FMSPC or no known PCK CA, or
// `root_der` is not a DER certificate.
Result<CollateralUrls> collateral_urls(std::string_view base_url, std::span<const std::uint8_t> quote,
                                       std::span<const std::uint8_t> root_der = intel_sgx_root_ca_der());

// Fetches the four documents in turn and calls `done` once with the collateral, or with the first
// failure: an error of the fetch, a status outside 200 to 299, a missing issuer-chain header (the
// header's value is URL-encoded PEM), or a body that is not the expected document. When the root
// CA CRL under the base URL answers with a status outside 200 to 299, it is fetched once more
// from the trusted root's CRL distribution point, whose failure is then the failure. `root_der`
// is the trust anchor that the collateral will be verified against. The quote and the root are
// read before this returns; the fetch and `done` are kept until `done` has been called.
void retrieve_collateral(std::string_view base_url, std::span<const std::uint8_t> quote, Fetch fetch,
                         CollateralDone done, std::span<const std::uint8_t> root_der = intel_sgx_root_ca_der());

// Percent-decoding (RFC 3986): "%2B" to "+", a literal "+" stays. Fails on a malformed escape.
Result<std::string> url_decode(std::string_view text);

}  // namespace talvo::dcap
