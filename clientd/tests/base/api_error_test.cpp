/*
 * Tests the name and HTTP status of each error code, and the JSON error answer that carries them.
 */
#include "base/api_error.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>

namespace talvo::clientd {
namespace {

TEST(ApiError, EveryCodeHasItsNameAndStatus) {
  // Ordered by the codes' numeric values, since the loop casts each index to ErrorCode; a code
  // added without its row here would meet a default-initialised pair and fail.
  const std::array<std::pair<std::string_view, std::uint16_t>, kErrorCodeCount> expected{{
      {"invalid_signature", 401},    {"stale_request", 401},   {"replayed_request", 401},
      {"sub_account_inactive", 403}, {"receipt_behind", 402},  {"budget_exhausted", 402},
      {"model_not_found", 400},      {"invalid_request", 400}, {"not_found", 404},
      {"payload_too_large", 413},    {"upstream_error", 502},  {"upstream_rate_limited", 429},
      {"daily_cap_reached", 429},    {"policy_denied", 403},   {"forbidden", 403},
      {"gateway_unavailable", 502},  {"charge_mismatch", 502}, {"attestation_unavailable", 501},
      {"price_changed", 409},        {"internal", 500},
  }};
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_name(code), expected[i].first);
    EXPECT_EQ(error_code_status(code), expected[i].second) << expected[i].first;
    EXPECT_EQ(api_error_answer(api_error(code, "m")).status, expected[i].second);
  }
}

TEST(ApiError, AnswerIsCompactJsonInAFixedKeyOrder) {
  auto answer = api_error_answer(api_error(ErrorCode::Forbidden, "unexpected Host header"));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.content_type, "application/json");
  // Keys come in the order message, type, code, with no spaces; the answer's status comes from the
  // code.
  EXPECT_EQ(answer.body, R"({"error":{"message":"unexpected Host header","type":"talvo_error","code":"forbidden"}})");
  EXPECT_EQ(api_error_answer(invalid_request("")).body,
            R"({"error":{"message":"","type":"talvo_error","code":"invalid_request"}})");
}

TEST(ApiError, MessagesAreEscapedAndReadBackUnchanged) {
  const std::string message = "a \"quoted\" \\ path\nnext line \xc3\xa9 \x01";
  auto body = api_error_answer(invalid_request(message)).body;
  // The newline must be escaped inside the string, which keeps the body on one line; parsing it
  // back shows quotes, backslash, UTF-8 and control bytes come through unchanged.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(body)["error"]["message"], message);
}

}  // namespace
}  // namespace talvo::clientd
