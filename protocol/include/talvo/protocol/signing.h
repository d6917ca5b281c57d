// The two signed messages of every gateway request and the headers that carry them.
//
// The request message binds the deployment, the sub-account, the method, the path, the time, a
// fresh nonce, the acknowledged amount and the body; the receipt message acknowledges the
// cumulative amount alone, so the gateway can keep it as proof of what the client accepted.
#pragma once

#include <talvo/protocol/amount.h>
#include <talvo/protocol/session_key.h>
#include <talvo/protocol/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::protocol {

// What the caller wants signed.
struct RequestToSign {
  std::string method;
  std::string path;  // the path only, for example "/v1/chat/completions"
  std::span<const std::uint8_t> body;
  Wei receipt;                  // the cumulative amount the daemon acknowledges
  std::uint64_t timestamp = 0;  // UNIX seconds
};

struct SignedRequest {
  Wei receipt;
  std::string nonce;              // 32 lower-case hex digits
  std::string receipt_signature;  // 128 lower-case hex digits
  std::string signature;          // 128 lower-case hex digits
  std::uint64_t timestamp = 0;
  Address sub_account{};
};

// Ten lines joined by "\n" (none after the last): "talvo-request-v1", chain id, vault, sub-account,
// the method with a-z upper-cased (other bytes unchanged), the path, the timestamp, the nonce, the
// receipt and the SHA-256 hex of the body.
std::string request_message(const Deployment& deployment, const Address& sub_account, std::string_view method,
                            std::string_view path, std::uint64_t timestamp, std::string_view nonce, Wei receipt,
                            std::span<const std::uint8_t> body);

// Five lines: "talvo-receipt-v1", chain id, vault, sub-account, receipt.
std::string receipt_message(const Deployment& deployment, const Address& sub_account, Wei receipt);

// 64 lower-case hex digits of SHA-256(body).
std::string body_hash_hex(std::span<const std::uint8_t> body);

// Signs both messages; draws a fresh 16-byte nonce on every call, so a request sent again is
// signed anew. Cannot fail.
SignedRequest sign_request(const SessionKey& key, const Deployment& deployment, const Address& sub_account,
                           const RequestToSign& request);

// Signs the requests of one session key for one deployment and sub-account. The receipt message
// carries neither a time nor a nonce and Ed25519 is deterministic, so the receipt signature of an
// amount never changes: the signer keeps the one of the last amount it signed, and a request that
// acknowledges the same amount as the one before costs one signature instead of two. Safe to use
// from any number of threads at once.
class RequestSigner {
 public:
  RequestSigner(SessionKey key, const Deployment& deployment, const Address& sub_account);

  // As sign_request with this signer's key, deployment and sub-account.
  SignedRequest sign(const RequestToSign& request) const;

  // Signs the receipt of `receipt` now and keeps it (nothing when it is kept already), so that
  // the next request acknowledging that amount costs one signature.
  void keep_receipt_signature(Wei receipt) const;

  // The amount whose receipt signature is kept, if any.
  std::optional<Wei> kept_receipt() const;

  const SessionKey& key() const noexcept { return key_; }
  const Deployment& deployment() const noexcept { return deployment_; }
  const Address& sub_account() const noexcept { return sub_account_; }

 private:
  std::string receipt_signature(Wei receipt) const;

  SessionKey key_;
  Deployment deployment_;
  Address sub_account_;
  mutable std::mutex mutex_;  // guards the two fields below
  mutable std::optional<Wei> last_receipt_;
  mutable std::string last_receipt_signature_;
};

using Header = std::pair<std::string_view, std::string>;

// The six headers, always in this order: x-talvo-sub-account, x-talvo-timestamp, x-talvo-nonce,
// x-talvo-receipt, x-talvo-receipt-signature, x-talvo-signature.
std::array<Header, 6> signed_headers(const SignedRequest& signed_request);

}  // namespace talvo::protocol
