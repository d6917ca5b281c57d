// The attestation summary that the status answer shows: what the last check found out about the
// gateway's TEE, without the pinned key.
#pragma once

#include "tee/attestation.h"

#include <optional>

namespace talvo::clientd {

// None for Unattested; a copy of the answer as received for Other; for Nitro the object
// {"provider": "aws-nitro", "tee": true, "verified": true, "pcr0", "module_id", "tls_url",
// "validator"} and for Tdx {"provider": "dstack-tdx", "tee": true, "verified": true,
// "compose_hash", "os_image", "tcb_status", "advisory_ids" (an array, possibly empty), "tls_url",
// "validator"}, keys in exactly these orders, the validator as "0x" and 40 lower-case hex digits.
// Pure; cannot fail.
std::optional<Json> attestation_summary(const Attestation& attestation);

}  // namespace talvo::clientd
