/*
 * Verifies a TDX quote through the DCAP verifier with one fixed policy. It then keeps only TD
 * reports from non-debug VMs, and returns them with the TCB status and advisory IDs. The public
 * entry supplies Intel's built-in root; the anchored variant takes the root as a parameter so
 * tests can use their own.
 */
#include "tee/tdx_quote.h"

#include "tee/anchored.h"

#include <talvo/dcap/intel_root.h>

namespace talvo::clientd {

const dcap::TcbPolicy& tdx_tcb_policy() {
  // A function-local static, initialised once in a thread-safe way on first call; every
  // verification shares this one policy object.
  static const dcap::TcbPolicy policy{
      .accepted_statuses = {dcap::TcbStatus::UpToDate, dcap::TcbStatus::SWHardeningNeeded,
                            dcap::TcbStatus::ConfigurationNeeded, dcap::TcbStatus::ConfigurationAndSWHardeningNeeded},
      .refused_advisory_ids = {},
      .min_tcb_evaluation_data_number = std::nullopt,
      .allow_debug = false,
      .check_service_td = true,
  };
  return policy;
}

Result<VerifiedTdQuote> verify_tdx_quote(std::span<const std::uint8_t> quote, const dcap::Collateral& collateral,
                                         std::uint64_t now) {
  return anchored::verify_tdx_quote(quote, collateral, dcap::intel_sgx_root_ca_der(), now);
}

Result<VerifiedTdQuote> anchored::verify_tdx_quote(std::span<const std::uint8_t> quote,
                                                   const dcap::Collateral& collateral,
                                                   std::span<const std::uint8_t> root_der, std::uint64_t now) {
  auto verified = dcap::verify_quote(quote, collateral, root_der, now, tdx_tcb_policy());
  if (!verified) return talvo::unexpected(verified.error());
  // td_report() gives null for a quote that is not from a TDX VM, such as an SGX enclave quote,
  // and that case is refused rather than dereferenced.
  const dcap::TdReport* report = verified->quote.td_report();
  if (report == nullptr) return fail("the quote does not come from a TDX VM");
  if (report->debug()) return fail("the TDX VM runs in debug mode, where its host can read its memory");
  return VerifiedTdQuote{*report, std::move(verified->advisory_ids), verified->tcb_status};
}

}  // namespace talvo::clientd
