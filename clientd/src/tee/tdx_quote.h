// The DCAP verification of a TDX quote with the daemon's fixed TCB policy and Intel's root,
// giving the TD report it vouches for.
#pragma once

#include <talvo/dcap/collateral.h>
#include <talvo/dcap/quote.h>
#include <talvo/dcap/tcb_status.h>
#include <talvo/dcap/verify.h>
#include <talvo/error.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvo::clientd {

// A quote that verified and passed the policy.
struct VerifiedTdQuote {
  dcap::TdReport report;
  std::vector<std::string> advisory_ids;
  dcap::TcbStatus tcb_status = dcap::TcbStatus::UpToDate;
};

// The daemon's TCB policy: UpToDate, SWHardeningNeeded, ConfigurationNeeded and
// ConfigurationAndSWHardeningNeeded are accepted (OutOfDate, OutOfDateConfigurationNeeded and
// Revoked are not); collateral expiry checked without grace periods; no refused advisories and no
// minimum TCB evaluation data number; debug TDs refused; the service-TD measurement checked.
const dcap::TcbPolicy& tdx_tcb_policy();

// Verifies `quote` with `collateral` at `now` (UNIX seconds) against the built-in Intel SGX Root
// CA under `tdx_tcb_policy`. Fails with the verifier's chain of causes, "the quote does not come
// from a TDX VM" for an SGX enclave quote, or "the TDX VM runs in debug mode, where its host can
// read its memory". Pure; safe on any thread.
Result<VerifiedTdQuote> verify_tdx_quote(std::span<const std::uint8_t> quote, const dcap::Collateral& collateral,
                                         std::uint64_t now);

}  // namespace talvo::clientd
