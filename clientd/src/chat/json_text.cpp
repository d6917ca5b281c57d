#include "chat/json_text.h"

#include <talvo/protocol/json_records.h>

namespace talvo::clientd {

using Json = nlohmann::ordered_json;

namespace {

struct TooDeep {};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  try {
    auto depth_check = [](int depth, Json::parse_event_t, Json&) {
      if (depth > static_cast<int>(protocol::kMaxJsonNesting)) throw TooDeep{};
      return true;
    };
    return Json::parse(text, depth_check);
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

std::optional<std::string> encode_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace talvo::clientd
