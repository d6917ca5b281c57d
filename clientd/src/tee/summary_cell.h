// The attestation summary as the daemon keeps it between checks: written by the attestation check
// after it has switched the endpoint, copied out by the status answer.
#pragma once

#include "base/guarded.h"
#include "tee/attestation.h"

#include <optional>
#include <shared_mutex>

namespace talvo::clientd {

// Empty when built, and while no check has found a TEE or an answer to show (Unattested, or a
// start-up that went on without an attestation). The reader-writer lock is held only to copy the
// value out (get) or to swap a new one in (set).
using AttestationSummaryCell = Guarded<std::optional<Json>, std::shared_mutex>;

}  // namespace talvo::clientd
