/*
 * Checks parse_gateway_error_body, which reads an error reply shaped as an object with an error
 * record holding a string code. Each body is reduced to one string, either the code or the
 * reader's message with its position. One table of pairs can then cover acceptance and refusal
 * alike, with serde_json's wording.
 */
#include <talvo/protocol/gateway_error.h>

#include <gtest/gtest.h>

#include <string>

namespace talvo::protocol {
namespace {

// Prefixing the code with "code " keeps an accepted empty code distinct from any error message.
std::string outcome(std::string_view body) {
  auto got = parse_gateway_error_body(body);
  return got ? "code " + got->error.code : got.error().display();
}

struct Case {
  std::string body;
  std::string expected;  // "code {code}", or the reader's message with its position
};

// The 128 extra brackets put the 128th at column 133, past the nesting limit. The size case
// carries the 35-byte body plus 1048576 spaces and is refused at column 1048577, the first byte
// past the limit.
TEST(GatewayErrorBody, ReadsTheCodeAndRefusesEverythingElse) {
  const Case cases[] = {
      {R"({"error":{"code":"price_changed"}})", "code price_changed"},
      // members beside `code` and `error` are skipped whatever their value
      {R"({"type":[1,{}],"error":{"message":"prices moved","code":"price_changed","code2":5},"id":null})",
       "code price_changed"},
      {R"({"error":{"code":"Price_Changed"}})", "code Price_Changed"},
      {std::string(" \r\n\t") + R"({"error":{"code":""}})" + " \r\n\t", "code "},
      // each record may be the array of its one value
      {R"([["price_changed"]])", "code price_changed"},
      {R"({"error":["price_changed"]})", "code price_changed"},
      {R"([[]])", "invalid length 0, expected struct Detail with 1 element at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Body with 1 element at line 1 column 2"},
      {R"([["price_changed","x"]])", "trailing characters at line 1 column 19"},
      // required, once, a string
      {"{}", "missing field `error` at line 1 column 2"},
      {R"({"error":{}})", "missing field `code` at line 1 column 11"},
      {R"({"error":{"code":"a"},"error":{"code":"b"}})", "duplicate field `error` at line 1 column 29"},
      {R"({"error":{"code":"a","code":"b"}})", "duplicate field `code` at line 1 column 27"},
      {R"({"error":{"code":409}})", "invalid type: integer `409`, expected a string at line 1 column 20"},
      {R"({"error":{"code":null}})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"error":"price_changed"})",
       "invalid type: string \"price_changed\", expected struct Detail at line 1 column 24"},
      {R"("price_changed")", "invalid type: string \"price_changed\", expected struct Body at line 1 column 15"},
      // only white space after the value
      {R"({"error":{"code":"price_changed"}} x)", "trailing characters at line 1 column 36"},
      {R"({"error":{"code":"price_changed"}}{})", "trailing characters at line 1 column 35"},
      {std::string(R"({"error":{"code":"price_changed"}})") + std::string("\n\0", 2),
       "trailing characters at line 2 column 1"},
      // syntax, nesting, bytes that are not UTF-8, size
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"error":{"code":"price_changed"})", "EOF while parsing an object at line 1 column 33"},
      {R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"error":{"code":"a"}})",
       "recursion limit exceeded at line 1 column 133"},
      {"{\"error\":{\"code\":\"price\xff\"}}", "invalid unicode code point at line 1 column 25"},
      {R"({"error":{"code":"price_changed"}})" + std::string(kMaxGatewayErrorBodyBytes, ' '),
       "the document is longer than 1048576 bytes at line 1 column 1048577"},
  };
  // Only the first 200 characters go into the failure note, since the size case is over a megabyte
  // long.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body.substr(0, 200);
}

}  // namespace
}  // namespace talvo::protocol
