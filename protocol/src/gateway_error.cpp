#include <talvo/protocol/gateway_error.h>

namespace talvo::protocol {

namespace gateway_error {

ReadStatus read_value(Reader& value, Detail& out) {
  return read_record(value, "struct Detail", {Field::required("code", out.code)}, RecordForms::ObjectOrArray);
}

ReadStatus read_value(Reader& value, Body& out) {
  return read_record(value, "struct Body", {Field::required("error", out.error)}, RecordForms::ObjectOrArray);
}

}  // namespace gateway_error

talvo::expected<gateway_error::Body, RecordError> parse_gateway_error_body(std::span<const std::uint8_t> body) {
  return read_json<gateway_error::Body>(body, kMaxGatewayErrorBodyBytes);
}

talvo::expected<gateway_error::Body, RecordError> parse_gateway_error_body(std::string_view body) {
  return parse_gateway_error_body(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace talvo::protocol
