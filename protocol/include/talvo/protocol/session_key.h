// The Ed25519 session key (RFC 8032) that signs every request to the gateway.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/error.h>
#include <talvo/protocol/types.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace talvo::protocol {

using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 signing key. Read-only once built, so one key may sign on many threads at once.
// The 32 secret bytes are overwritten with zeros when the key is released; the SHA-512 expansion
// of the seed lives only inside OpenSSL's key derivation and signing, which wipe it.
class SessionKey {
 public:
  // The key for a 32-byte seed; every seed is a valid key.
  static SessionKey from_seed(const Hash32& seed);

  SessionKey(SessionKey&&) noexcept;
  SessionKey& operator=(SessionKey&&) noexcept;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  ~SessionKey();

  // The compressed Edwards point of the public key.
  const Hash32& public_key() const noexcept { return public_key_; }

  // The seed as 64 lower-case hex digits, as written to the key file.
  std::string secret_hex() const;

  // The Ed25519 signature (R then S) of `message`, without pre-hashing or context.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;

 private:
  struct Impl;
  explicit SessionKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Hash32 public_key_{};
};

// A new key from 32 bytes of the calling thread's secure random generator.
SessionKey generate_session_key();

// Reads a key's text form: Unicode white space trimmed, an optional "0x", exactly 64 hex digits
// of either case. Fails only with MalformedHex labelled "session key".
talvo::expected<SessionKey, ProtocolError> parse_session_key(std::string_view text);

// Whether `signature` is a valid Ed25519 signature of `message` under `public_key`.
bool verify_signature(const Hash32& public_key, std::span<const std::uint8_t> message, const Signature& signature);

}  // namespace talvo::protocol
