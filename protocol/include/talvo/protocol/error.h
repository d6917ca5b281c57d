// ProtocolError: the error of the protocol library.
#pragma once

#include <string>
#include <string_view>

namespace talvo::protocol {

class ProtocolError {
 public:
  enum class Kind {
    MissingHeader,     // "missing header {}"
    MalformedHeader,   // "malformed header {}"
    MalformedHex,      // "malformed hex: {}" with the label of what was parsed
    InvalidPublicKey,  // "invalid Ed25519 public key"
    InvalidSignature,  // "signature does not verify"
    MalformedAmount,   // "malformed amount: {}" with the field name or the amount text
  };

  static ProtocolError missing_header(std::string name) { return {Kind::MissingHeader, std::move(name)}; }
  static ProtocolError malformed_header(std::string name) { return {Kind::MalformedHeader, std::move(name)}; }
  static ProtocolError malformed_hex(std::string_view label) { return {Kind::MalformedHex, std::string(label)}; }
  static ProtocolError invalid_public_key() { return {Kind::InvalidPublicKey, {}}; }
  static ProtocolError invalid_signature() { return {Kind::InvalidSignature, {}}; }
  static ProtocolError malformed_amount(std::string text) { return {Kind::MalformedAmount, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The text the error carries (header name, label or amount); empty for the variants without one.
  const std::string& detail() const noexcept { return detail_; }

  // The message, for example "malformed hex: session key".
  std::string display() const;
  // The variant name with its payload as a quoted string, for example MalformedHex("session key").
  std::string debug() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  ProtocolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace talvo::protocol
