// TCB evaluation: the platform's level in the TCB info, the TDX module's identity and level, and
// the quoting enclave's identity and level.
#pragma once

#include <talvo/error.h>
#include <talvo/dcap/quote.h>
#include <talvo/dcap/tcb_status.h>

#include "pck_extensions.h"
#include "tcb_info.h"

#include <string>
#include <vector>

namespace talvo::dcap {

struct TcbVerdict {
  TcbStatus status = TcbStatus::UpToDate;
  std::vector<std::string> advisory_ids;
};

// The platform's TCB status, the TDX module's folded in (for a TD report).
Result<TcbVerdict> evaluate_platform_tcb(const TcbInfo& info, const PckExtensions& pck, const Quote& quote);

// The quoting enclave checked against its identity; its TCB status.
Result<TcbVerdict> evaluate_qe_identity(const QeIdentity& identity, const EnclaveReport& qe_report);

}  // namespace talvo::dcap
