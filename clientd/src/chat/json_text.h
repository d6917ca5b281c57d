// JSON as the chat road reads and writes it: members in the order received, nesting held to the
// limit every JSON document of the daemon has, and no exception past these two functions.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::clientd {

// One JSON value with nothing but white space around it, nested at most 128 levels; nothing for
// any other text (invalid UTF-8 inside a string included).
std::optional<nlohmann::ordered_json> parse_json(std::string_view text);

// Compact JSON; nothing when the writer refuses the value.
std::optional<std::string> encode_json(const nlohmann::ordered_json& value);

}  // namespace talvo::clientd
