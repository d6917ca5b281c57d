/*
 * Wraps the nlohmann reader and writer so that their exceptions, and those of the nesting limit,
 * become an empty optional.
 */
#include "chat/json_text.h"

#include <talvo/protocol/json_nesting.h>

namespace talvo::clientd {

using Json = nlohmann::ordered_json;

std::optional<Json> parse_json(std::string_view text) {
  try {
    return protocol::parse_json_within_nesting_limit<Json>(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const protocol::JsonNestedTooDeep&) {
    return std::nullopt;
  }
}

std::optional<std::string> encode_json(const Json& value) {
  try {
    // With no indent, dump() writes compact JSON; with its default error handling it throws for
    // invalid UTF-8 in a string.
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace talvo::clientd
