/*
 * Checks a signed request. read_signed_fields takes each of six headers exactly once and parses
 * them strictly. check_signed_request then compares the sub-account, checks the timestamp window,
 * and verifies the request signature and then the receipt signature with the session public key.
 * The first failing step decides the refusal. The nonce is returned as text for the caller's
 * replay check.
 */
#include "signed_check.h"

#include <talvo/protocol/error.h>
#include <talvo/protocol/session_key.h>
#include <talvo/protocol/signing.h>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <span>

namespace talvo::gateway_sim {

namespace {

constexpr std::string_view kSubAccount = "x-talvo-sub-account";
constexpr std::string_view kTimestamp = "x-talvo-timestamp";
constexpr std::string_view kNonce = "x-talvo-nonce";
constexpr std::string_view kReceipt = "x-talvo-receipt";
constexpr std::string_view kReceiptSignature = "x-talvo-receipt-signature";
constexpr std::string_view kSignature = "x-talvo-signature";
// Sixteen bytes, so the nonce header must be exactly 32 lower-case hex digits.
constexpr std::size_t kNonceBytes = 16;

// Every header format problem becomes 401 invalid_signature, with the protocol error's text as the
// message.
Refusal invalid(const protocol::ProtocolError& error) { return Refusal{401, "invalid_signature", error.display()}; }

// The one value of a header that must stand once.
talvo::expected<std::string_view, Refusal> single_field(const http::Fields& fields, std::string_view name) {
  // Names are compared with same_field_name. A second match is reported as malformed rather than
  // missing, for example two x-talvo-nonce headers.
  std::optional<std::string_view> found;
  for (const auto& field : fields) {
    if (!http::same_field_name(field.name, name)) continue;
    if (found) return talvo::unexpected(invalid(protocol::ProtocolError::malformed_header(std::string(name))));
    found = field.value;
  }
  if (!found) return talvo::unexpected(invalid(protocol::ProtocolError::missing_header(std::string(name))));
  return *found;
}

// Upper-case digits give -1, so only the lower-case form is accepted.
int lower_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly N bytes written as 2N lower-case hex digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> lower_hex(std::string_view text) {
  // The length is checked first; for example, N = 20 needs exactly 40 digits.
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = lower_hex_digit(text[2 * i]);
    int lo = lower_hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Views the same bytes without copying; the span is valid only while the text's storage is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The six headers, each read into its value.
struct SignedFields {
  protocol::Address sub_account{};
  std::uint64_t timestamp = 0;
  std::string_view nonce;
  protocol::Wei receipt;
  protocol::Signature receipt_signature{};
  protocol::Signature signature{};
};

talvo::expected<SignedFields, Refusal> read_signed_fields(const http::Fields& fields) {
  // Every header is fetched before any is parsed, so a missing or repeated header is reported
  // ahead of a malformed one, and the first in this order wins.
  std::array<std::string_view, 6> names{kSubAccount, kTimestamp, kNonce, kReceipt, kReceiptSignature, kSignature};
  std::array<std::string_view, 6> values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto value = single_field(fields, names[i]);
    if (!value) return talvo::unexpected(value.error());
    values[i] = *value;
  }
  auto malformed = [](std::string_view name) {
    return talvo::unexpected(invalid(protocol::ProtocolError::malformed_header(std::string(name))));
  };
  SignedFields out;
  std::string_view sub_account = values[0];
  // Requires the "0x" prefix followed by 40 lower-case hex digits; "0X" or upper-case digits are
  // malformed.
  auto address = sub_account.starts_with("0x") ? lower_hex<20>(sub_account.substr(2)) : std::nullopt;
  if (!address) return malformed(kSubAccount);
  out.sub_account = *address;
  auto timestamp = parse_canonical_decimal(values[1]);
  // The canonical decimal can reach 2^128 - 1, so anything above the uint64 maximum is rejected
  // here before the cast.
  if (!timestamp || *timestamp > std::numeric_limits<std::uint64_t>::max()) return malformed(kTimestamp);
  out.timestamp = static_cast<std::uint64_t>(*timestamp);
  // The nonce is only checked for form and is kept as a view into the request's fields.
  if (!lower_hex<kNonceBytes>(values[2])) return malformed(kNonce);
  out.nonce = values[2];
  auto receipt = parse_canonical_decimal(values[3]);
  if (!receipt) return malformed(kReceipt);
  out.receipt = protocol::Wei(*receipt);
  auto receipt_signature = lower_hex<64>(values[4]);
  if (!receipt_signature) return malformed(kReceiptSignature);
  out.receipt_signature = *receipt_signature;
  auto signature = lower_hex<64>(values[5]);
  if (!signature) return malformed(kSignature);
  out.signature = *signature;
  return out;
}

// Takes the absolute difference without unsigned underflow. For example, with now = 1000 and a
// window of 300, timestamps 700 through 1300 pass.
bool within_window(std::uint64_t timestamp, std::uint64_t now, std::uint64_t window) {
  return timestamp <= now ? now - timestamp <= window : timestamp - now <= window;
}

Refusal bad_signature(std::string_view header) {
  return Refusal{401, "invalid_signature",
                 fmt::format("{}: {}", header, protocol::ProtocolError::invalid_signature().display())};
}

}  // namespace

std::optional<protocol::U128> parse_canonical_decimal(std::string_view text) {
  // "0" passes; "", "00" and "012" do not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  // Signs, spaces and other non-digits are rejected before parsing; the upper bound is left to
  // parse_u128_decimal.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto value = protocol::parse_u128_decimal(text);
  if (!value) return std::nullopt;
  return *value;
}

talvo::expected<VerifiedRequest, Refusal> check_signed_request(const SignedRequestView& request,
                                                               const AcceptedSigner& signer, std::uint64_t now,
                                                               std::uint64_t window_seconds) {
  auto fields = read_signed_fields(request.fields);
  if (!fields) return talvo::unexpected(fields.error());
  // The sub-account is compared before the timestamp, so a foreign sub-account gets 403 even when
  // its time is stale.
  if (fields->sub_account != signer.sub_account)
    return talvo::unexpected(Refusal{
        403, "sub_account_inactive",
        fmt::format("sub-account {} is not active on this gateway", protocol::format_address(fields->sub_account))});
  if (!within_window(fields->timestamp, now, window_seconds))
    return talvo::unexpected(
        Refusal{401, "stale_request",
                fmt::format("the request was signed at {}, more than {} s from the gateway's clock ({})",
                            fields->timestamp, window_seconds, now)});
  // The message covers the signer's deployment and sub-account, now equal to the header's, plus
  // the body bytes as received, so any change to the body breaks the signature.
  std::string message =
      protocol::request_message(signer.deployment, signer.sub_account, request.method, request.path, fields->timestamp,
                                fields->nonce, fields->receipt, bytes_of(request.body));
  if (!protocol::verify_signature(signer.session_public_key, bytes_of(message), fields->signature))
    return talvo::unexpected(bad_signature(kSignature));
  std::string receipt = protocol::receipt_message(signer.deployment, signer.sub_account, fields->receipt);
  // The receipt signature covers only the deployment, sub-account and receipt, not the request it
  // came with.
  if (!protocol::verify_signature(signer.session_public_key, bytes_of(receipt), fields->receipt_signature))
    return talvo::unexpected(bad_signature(kReceiptSignature));
  // The nonce is copied into a string here, because the view points into the request's fields.
  return VerifiedRequest{fields->receipt, fields->timestamp, std::string(fields->nonce)};
}

}  // namespace talvo::gateway_sim
