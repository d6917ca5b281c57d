// The members of the gateway's attestation answer that both acceptances read.
#pragma once

#include "tee/attestation.h"

#include <talvo/error.h>
#include <talvo/protocol/types.h>

#include <string>

namespace talvo::clientd {

// The string member `key` of the answer (borrowed). Fails with "the attestation has no {key}"
// when the answer is no object or the member is missing or not a string.
Result<const std::string*> answer_string(const Json& answer, const char* key);

// The "validator" member: an optional "0x" or "0X" and exactly 40 hex digits of either case, no
// white space. Fails with "the attestation has no validator", or "validator address" over the hex
// decoder's error.
Result<protocol::Address> answer_validator(const Json& answer);

}  // namespace talvo::clientd
