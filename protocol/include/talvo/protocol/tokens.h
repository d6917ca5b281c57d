// Token counts of one chat request: the worst case priced before it is forwarded, and the usage
// that the gateway reports afterwards.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/error.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace talvo::protocol {

// The worst case of one request.
struct TokenEstimate {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const TokenEstimate&, const TokenEstimate&) = default;
};

// The token counts of a response's `usage` object.
struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The output cap when a request names neither max_tokens nor max_completion_tokens.
inline constexpr std::uint64_t kDefaultOutputCap = 4096;

// The worst-case tokens of a chat request whose forwarded body is `body_length` bytes long.
// input_tokens is body_length / 3 rounded up. output_tokens is the larger of max_tokens and
// max_completion_tokens (kDefaultOutputCap when neither is given) times n (1 when absent).
// Absent and null members count as not given; only non-negative integers that fit in 64 bits
// are accepted, and n must be at least 1. Fails with MalformedAmount naming the first bad
// member in the order "max_tokens", "max_completion_tokens", "n"; an overflowing product
// names "n". Other members, and a value that is not an object, are not looked at.
talvo::expected<TokenEstimate, ProtocolError> estimate_tokens(const nlohmann::ordered_json& request,
                                                              std::size_t body_length);

// The `usage` object of a response body or of one streamed event: present only when `value`
// is an object whose `usage` member is an object with `prompt_tokens` and `completion_tokens`,
// both non-negative integers that fit in 64 bits. Never fails.
std::optional<TokenUsage> usage_tokens(const nlohmann::ordered_json& value);

}  // namespace talvo::protocol
