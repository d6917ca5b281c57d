// nlohmann's parser held to the nesting limit of every JSON document the daemon reads: objects
// and arrays nested deeper than kMaxJsonNesting levels are refused, as the record reader refuses
// them, before the parser's recursion can go further.
#pragma once

#include <talvo/protocol/json_records.h>

#include <nlohmann/json.hpp>

#include <string_view>

namespace talvo::protocol {

// Thrown by parse_json_within_nesting_limit at the first object or array one level too deep.
struct JsonNestedTooDeep {};

// Json::parse with the limit; throws JsonNestedTooDeep or the parser's own Json::exception.
template <class Json>
Json parse_json_within_nesting_limit(std::string_view text) {
  auto limit = [](int depth, typename Json::parse_event_t event, Json&) {
    // A container's start is reported at the depth outside it, so the 128th level opens at 127.
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= static_cast<int>(kMaxJsonNesting)) throw JsonNestedTooDeep{};
    return true;
  };
  return Json::parse(text, limit);
}

}  // namespace talvo::protocol
