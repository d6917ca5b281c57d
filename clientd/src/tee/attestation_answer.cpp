#include "tee/attestation_answer.h"

#include <talvo/protocol/json_records.h>

#include <fmt/format.h>

namespace talvo::clientd {
namespace {

// Thrown out of the parser's callback to stop at the first level too deep.
struct NestedTooDeep {};

}  // namespace

Result<Json> parse_attestation_answer(std::string_view body) {
  auto depth_limit = [](int depth, Json::parse_event_t, Json&) {
    if (depth > static_cast<int>(protocol::kMaxJsonNesting)) throw NestedTooDeep{};
    return true;
  };
  try {
    return Json::parse(body, depth_limit);
  } catch (const NestedTooDeep&) {
    return fail(fmt::format("the answer nests deeper than {} levels", protocol::kMaxJsonNesting));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvo::clientd
