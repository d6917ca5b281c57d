// Intel DCAP collateral for one quote: the PCK CRL with its issuer chain, the root CA CRL, and the
// TCB info and QE identity as signed JSON with their signatures and issuer chains.
//
// The JSON bodies are kept as the exact text that Intel signed (the value of the "tcbInfo" or
// "enclaveIdentity" member as received), never re-serialised, so that their signatures can be
// checked over the very bytes they cover.
#pragma once

#include <talvo/error.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::dcap {

struct Collateral {
  std::string pck_crl_issuer_chain;              // PEM, the CRL's issuer first
  std::vector<std::uint8_t> root_ca_crl;         // DER
  std::vector<std::uint8_t> pck_crl;             // DER
  std::string tcb_info_issuer_chain;             // PEM, the signing certificate first
  std::string tcb_info;                          // the signed text of the "tcbInfo" object
  std::vector<std::uint8_t> tcb_info_signature;  // raw r ‖ s (64 bytes)
  std::string qe_identity_issuer_chain;
  std::string qe_identity;  // the signed text of the "enclaveIdentity" object
  std::vector<std::uint8_t> qe_identity_signature;

  friend bool operator==(const Collateral&, const Collateral&) = default;
};

// A signed JSON answer of the collateral service, {"<member>": {...}, "signature": "<hex>"},
// split into the member's exact text and the decoded signature.
struct SignedBody {
  std::string body;
  std::vector<std::uint8_t> signature;
};

// Splits `json` (a whole answer body) into the exact text of `member` and the hex-decoded
// "signature". Fails when the text is not one JSON object, when either member is missing, given
// twice or of the wrong type, or when the signature is not hex.
Result<SignedBody> split_signed_body(std::string_view json, std::string_view member);

// Reads collateral kept as one JSON object of strings: the three PEM issuer chains
// ("pck_crl_issuer_chain", "tcb_info_issuer_chain", "qe_identity_issuer_chain"), the CRLs as hex
// of DER ("root_ca_crl", "pck_crl"), the signed bodies exactly as signed ("tcb_info",
// "qe_identity") and their raw signatures in hex ("tcb_info_signature", "qe_identity_signature").
Result<Collateral> collateral_from_json(std::string_view json);

}  // namespace talvo::dcap
