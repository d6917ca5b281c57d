// The TCB statuses of Intel's TCB info and enclave identity, by their names.
#pragma once

#include <optional>
#include <string_view>

namespace talvo::dcap {

enum class TcbStatus {
  UpToDate,
  OutOfDateConfigurationNeeded,
  OutOfDate,
  ConfigurationAndSWHardeningNeeded,
  ConfigurationNeeded,
  SWHardeningNeeded,
  Revoked,
};

// "UpToDate", "OutOfDate", ... exactly as Intel writes them.
std::string_view tcb_status_name(TcbStatus status);

// The status named `name` (case-sensitive), or nothing for any other text.
std::optional<TcbStatus> parse_tcb_status(std::string_view name);

// The platform's status after a component with `other` (the TDX module's or the quoting
// enclave's status) is taken into account: a revoked component revokes the whole; an outdated
// one makes an up-to-date or hardening-needed platform OutOfDate and a configuration-needed one
// OutOfDateConfigurationNeeded; otherwise the platform's status stands.
TcbStatus combine_tcb_status(TcbStatus platform, TcbStatus other);

}  // namespace talvo::dcap
