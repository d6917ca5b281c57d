// The gateway's own JSON error body, {"error":{"code":"..."}}, whose code tells the chat handler
// that prices changed since it priced a request.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/json_records.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvo::protocol {

// The code of a 409 answer that means "price the request again".
inline constexpr std::string_view kPriceChangedCode = "price_changed";

// The longest error body read; a longer one is not a recognised error body. Error bodies are a
// few dozen bytes; the limit bounds the reader's memory at about 100 MiB.
inline constexpr std::size_t kMaxGatewayErrorBodyBytes = 1024 * 1024;

namespace gateway_error {

// The "error" member of the body.
struct Detail {
  std::string code;  // for example "price_changed"; compared byte for byte by the caller

  friend bool operator==(const Detail&, const Detail&) = default;
};

// The whole body.
struct Body {
  Detail error;

  friend bool operator==(const Body&, const Body&) = default;
};

// Each record is an object with its one member, or a JSON array of exactly that one value.
ReadStatus read_value(Reader& value, Detail& out);
ReadStatus read_value(Reader& value, Body& out);

}  // namespace gateway_error

// Reads an answer body as the gateway's error body: one JSON value, a Body whose "error" is a
// Detail whose "code" is a string; other members at either level are skipped whatever their
// value; only white space may follow. Fails, with the reader's message and position, for a body
// longer than kMaxGatewayErrorBodyBytes, a syntax error, nesting beyond 128 levels, a missing or
// repeated "error" or "code", a "code" that is not a string, a value of another kind, or
// anything after the value. Callers treat every failure alike: the body is not a recognised
// error body, and it is relayed as it came. Pure: no state, no lock, any thread.
talvo::expected<gateway_error::Body, RecordError> parse_gateway_error_body(std::span<const std::uint8_t> body);
talvo::expected<gateway_error::Body, RecordError> parse_gateway_error_body(std::string_view body);

}  // namespace talvo::protocol
