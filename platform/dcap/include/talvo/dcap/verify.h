// Verification of a quote against its collateral at a given time, with a caller's TCB policy.
#pragma once

#include <talvo/dcap/collateral.h>
#include <talvo/error.h>
#include <talvo/dcap/quote.h>
#include <talvo/dcap/tcb_status.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvo::dcap {

// What the caller accepts of a verified quote. Collateral expiry is always checked, without
// grace periods; platform configurations (dynamic platforms, cached keys, SMT) and SGX types
// are not restricted.
struct TcbPolicy {
  std::vector<TcbStatus> accepted_statuses;
  std::vector<std::string> refused_advisory_ids;
  std::optional<std::uint32_t> min_tcb_evaluation_data_number;
  bool allow_debug = false;
  // Refuse a TDX 1.5 report whose service-TD measurement is not 48 zero bytes.
  bool check_service_td = true;
};

struct VerifiedQuote {
  Quote quote;
  TcbStatus tcb_status = TcbStatus::UpToDate;
  std::vector<std::string> advisory_ids;         // platform, then TDX module, then QE; each once
  std::int64_t collateral_expiry = 0;            // the earliest expiry of every document, CRL and certificate
  std::uint32_t tcb_evaluation_data_number = 0;  // the lower of the TCB info's and the QE identity's
};

// Verifies `quote_bytes` with `collateral` at UNIX time `now` against the trust anchor `root_der`
// (DER), then applies `policy`:
// - the PCK chain of the quote up to the root, with the PCK CRL and the root CA CRL;
// - the TCB info and QE identity signatures by the Intel SGX TCB Signing certificate of their
//   issuer chains, each chained to the root with the root CA CRL; the PCK CRL's issuer chain;
// - the QE report signed by the PCK key, the QE report data binding the attestation key and the
//   QE authentication data, the quote signed by the attestation key;
// - the QE identity (MRSIGNER, ISVPRODID, masked MISCSELECT and attributes) and its TCB level;
// - the platform's TCB level from the PCK certificate and the report's TEE TCB SVN, with the
//   TDX module's identity and TCB level;
// - no collateral expired before `now` and none issued after it.
// Fails with a message naming the check that failed.
Result<VerifiedQuote> verify_quote(std::span<const std::uint8_t> quote_bytes, const Collateral& collateral,
                                   std::span<const std::uint8_t> root_der, std::uint64_t now, const TcbPolicy& policy);

// The quote's own evidence without the JSON collateral: its PCK chain up to `root_der` at `now`
// with the two CRLs (DER), the QE report signed by the PCK key, the QE report data binding the
// attestation key, and the quote signed by the attestation key.
Result<void> verify_quote_evidence(const Quote& quote, std::span<const std::uint8_t> root_der,
                                   std::span<const std::uint8_t> root_ca_crl, std::span<const std::uint8_t> pck_crl,
                                   std::uint64_t now);

// The policy checks alone, for a quote verified already.
Result<void> check_policy(const VerifiedQuote& verified, const TcbPolicy& policy);

}  // namespace talvo::dcap
