#include <talvo/protocol/signing.h>

namespace talvo::protocol {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The first four lines that both messages share.
std::string message_head(std::string_view kind, const Deployment& deployment, const Address& sub_account) {
  std::string out;
  out.reserve(160);
  out += kind;
  out += '\n';
  out += std::to_string(deployment.chain_id);
  out += '\n';
  out += format_address(deployment.vault);
  out += '\n';
  out += format_address(sub_account);
  return out;
}

}  // namespace

std::string body_hash_hex(std::span<const std::uint8_t> body) { return hex_lower(sha256(body)); }

std::string request_message(const Deployment& deployment, const Address& sub_account, std::string_view method,
                            std::string_view path, std::uint64_t timestamp, std::string_view nonce, Wei receipt,
                            std::span<const std::uint8_t> body) {
  std::string out = message_head("talvo-request-v1", deployment, sub_account);
  for (const std::string& line : {ascii_upper(method), std::string(path), std::to_string(timestamp), std::string(nonce),
                                  receipt.to_string(), body_hash_hex(body)}) {
    out += '\n';
    out += line;
  }
  return out;
}

std::string receipt_message(const Deployment& deployment, const Address& sub_account, Wei receipt) {
  std::string out = message_head("talvo-receipt-v1", deployment, sub_account);
  out += '\n';
  out += receipt.to_string();
  return out;
}

namespace {

// Everything of a signed request but the receipt signature.
SignedRequest sign_request_message(const SessionKey& key, const Deployment& deployment, const Address& sub_account,
                                   const RequestToSign& request) {
  std::array<std::uint8_t, 16> nonce_bytes{};
  random_bytes(nonce_bytes);
  SignedRequest out;
  out.receipt = request.receipt;
  out.nonce = hex_lower(nonce_bytes);
  out.timestamp = request.timestamp;
  out.sub_account = sub_account;
  out.signature = hex_lower(key.sign(request_message(deployment, sub_account, request.method, request.path,
                                                     request.timestamp, out.nonce, request.receipt, request.body)));
  return out;
}

}  // namespace

SignedRequest sign_request(const SessionKey& key, const Deployment& deployment, const Address& sub_account,
                           const RequestToSign& request) {
  SignedRequest out = sign_request_message(key, deployment, sub_account, request);
  out.receipt_signature = hex_lower(key.sign(receipt_message(deployment, sub_account, request.receipt)));
  return out;
}

RequestSigner::RequestSigner(SessionKey key, const Deployment& deployment, const Address& sub_account)
    : key_(std::move(key)), deployment_(deployment), sub_account_(sub_account) {}

SignedRequest RequestSigner::sign(const RequestToSign& request) const {
  SignedRequest out = sign_request_message(key_, deployment_, sub_account_, request);
  out.receipt_signature = receipt_signature(request.receipt);
  return out;
}

void RequestSigner::keep_receipt_signature(Wei receipt) const { (void)receipt_signature(receipt); }

std::optional<Wei> RequestSigner::kept_receipt() const {
  std::lock_guard lock(mutex_);
  return last_receipt_;
}

std::string RequestSigner::receipt_signature(Wei receipt) const {
  {
    std::lock_guard lock(mutex_);
    if (last_receipt_ == receipt) return last_receipt_signature_;
  }
  // Signed outside the lock: two threads that miss at once both sign, and both results are the same.
  std::string signature = hex_lower(key_.sign(receipt_message(deployment_, sub_account_, receipt)));
  std::lock_guard lock(mutex_);
  last_receipt_ = receipt;
  last_receipt_signature_ = signature;
  return signature;
}

std::array<Header, 6> signed_headers(const SignedRequest& signed_request) {
  return {{
      {"x-talvo-sub-account", format_address(signed_request.sub_account)},
      {"x-talvo-timestamp", std::to_string(signed_request.timestamp)},
      {"x-talvo-nonce", signed_request.nonce},
      {"x-talvo-receipt", signed_request.receipt.to_string()},
      {"x-talvo-receipt-signature", signed_request.receipt_signature},
      {"x-talvo-signature", signed_request.signature},
  }};
}

}  // namespace talvo::protocol
