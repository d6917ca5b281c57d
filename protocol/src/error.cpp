#include <talvo/protocol/error.h>

#include <talvo/protocol/text.h>

namespace talvo::protocol {

namespace {

std::string_view variant_name(ProtocolError::Kind kind) {
  switch (kind) {
    case ProtocolError::Kind::MissingHeader: return "MissingHeader";
    case ProtocolError::Kind::MalformedHeader: return "MalformedHeader";
    case ProtocolError::Kind::MalformedHex: return "MalformedHex";
    case ProtocolError::Kind::InvalidPublicKey: return "InvalidPublicKey";
    case ProtocolError::Kind::InvalidSignature: return "InvalidSignature";
    case ProtocolError::Kind::MalformedAmount: return "MalformedAmount";
  }
  return "ProtocolError";
}

}  // namespace

std::string ProtocolError::display() const {
  switch (kind_) {
    case Kind::MissingHeader: return "missing header " + detail_;
    case Kind::MalformedHeader: return "malformed header " + detail_;
    case Kind::MalformedHex: return "malformed hex: " + detail_;
    case Kind::InvalidPublicKey: return "invalid Ed25519 public key";
    case Kind::InvalidSignature: return "signature does not verify";
    case Kind::MalformedAmount: return "malformed amount: " + detail_;
  }
  return detail_;
}

std::string ProtocolError::debug() const {
  std::string name(variant_name(kind_));
  if (kind_ == Kind::InvalidPublicKey || kind_ == Kind::InvalidSignature) return name;
  return name + "(" + quote_literal(detail_) + ")";
}

}  // namespace talvo::protocol
