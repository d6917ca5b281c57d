// The gateway's attestation answer as the check reads it: one JSON value, its key order kept.
#pragma once

#include "tee/attestation.h"

#include <talvo/error.h>

#include <string_view>

namespace talvo::clientd {

// Parses the whole body as one JSON value. Fails with the JSON reader's message, or "the answer
// nests deeper than 128 levels": copying, comparing or writing a deeper value would recurse once
// per level.
Result<Json> parse_attestation_answer(std::string_view body);

}  // namespace talvo::clientd
