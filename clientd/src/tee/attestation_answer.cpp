/*
 * Parses an attestation body under the shared nesting limit. Both the depth refusal and any JSON
 * reader exception become a failed Result instead of escaping as exceptions.
 */
#include "tee/attestation_answer.h"

#include <talvo/protocol/json_nesting.h>

#include <fmt/format.h>

namespace talvo::clientd {
Result<Json> parse_attestation_answer(std::string_view body) {
  try {
    return protocol::parse_json_within_nesting_limit<Json>(body);
  } catch (const protocol::JsonNestedTooDeep&) {
    return fail(fmt::format("the answer nests deeper than {} levels", protocol::kMaxJsonNesting));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvo::clientd
