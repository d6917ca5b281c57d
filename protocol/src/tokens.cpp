#include <talvo/protocol/tokens.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace talvo::protocol {

namespace {

using Json = nlohmann::ordered_json;

// A non-negative JSON integer that fits in 64 bits. nlohmann keeps such a number as unsigned,
// or as a signed integer when written with a minus sign ("-0"); larger integers and every
// number with a fraction or exponent arrive as floats and are refused with the rest.
std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Absent or null: nothing given. Otherwise the member must be a u64; the error names it.
talvo::expected<std::optional<std::uint64_t>, ProtocolError> optional_count(const Json& request,
                                                                            std::string_view name) {
  auto it = request.find(name);
  if (it == request.end() || it->is_null()) return std::optional<std::uint64_t>{};
  if (auto count = as_u64(*it)) return count;
  return talvo::unexpected(ProtocolError::malformed_amount(std::string(name)));
}

}  // namespace

talvo::expected<TokenEstimate, ProtocolError> estimate_tokens(const Json& request, std::size_t body_length) {
  static const Json kNoMembers = Json::object();
  const Json& members = request.is_object() ? request : kNoMembers;

  auto max_tokens = optional_count(members, "max_tokens");
  if (!max_tokens) return talvo::unexpected(max_tokens.error());
  auto max_completion = optional_count(members, "max_completion_tokens");
  if (!max_completion) return talvo::unexpected(max_completion.error());
  auto n = optional_count(members, "n");
  if (!n) return talvo::unexpected(n.error());
  if (*n == 0u) return talvo::unexpected(ProtocolError::malformed_amount("n"));

  std::uint64_t cap = kDefaultOutputCap;
  if (*max_tokens && *max_completion) {
    cap = std::max(**max_tokens, **max_completion);
  } else if (*max_tokens) {
    cap = **max_tokens;
  } else if (*max_completion) {
    cap = **max_completion;
  }

  std::uint64_t choices = n->value_or(1);
  if (cap != 0 && choices > std::numeric_limits<std::uint64_t>::max() / cap) {
    return talvo::unexpected(ProtocolError::malformed_amount("n"));
  }

  TokenEstimate estimate;
  estimate.input_tokens = body_length / 3 + (body_length % 3 != 0 ? 1 : 0);
  estimate.output_tokens = cap * choices;
  return estimate;
}

std::optional<TokenUsage> usage_tokens(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto usage = value.find("usage");
  if (usage == value.end() || !usage->is_object()) return std::nullopt;
  auto prompt = usage->find("prompt_tokens");
  auto completion = usage->find("completion_tokens");
  if (prompt == usage->end() || completion == usage->end()) return std::nullopt;
  auto prompt_tokens = as_u64(*prompt);
  auto completion_tokens = as_u64(*completion);
  if (!prompt_tokens || !completion_tokens) return std::nullopt;
  return TokenUsage{*prompt_tokens, *completion_tokens};
}

}  // namespace talvo::protocol
