#include <talvo/protocol/session_key.h>

#include <talvo/error.h>
#include <talvo/handle.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace talvo::protocol {

namespace {

using PkeyPtr = talvo::Handle<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = talvo::Handle<EVP_MD_CTX, EVP_MD_CTX_free>;

// OpenSSL fails here only when memory is exhausted; the key is then unusable and nothing the
// daemon could do next would be safe.
[[noreturn]] void crypto_failure() { panic("OpenSSL failed on the session key (out of memory)"); }

}  // namespace

struct SessionKey::Impl {
  Hash32 seed{};
  PkeyPtr pkey;
  ~Impl() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

SessionKey::SessionKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionKey::SessionKey(SessionKey&&) noexcept = default;
SessionKey& SessionKey::operator=(SessionKey&&) noexcept = default;
SessionKey::~SessionKey() = default;

SessionKey SessionKey::from_seed(const Hash32& seed) {
  auto impl = std::make_unique<Impl>();
  impl->seed = seed;
  impl->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!impl->pkey) crypto_failure();
  SessionKey key(std::move(impl));
  std::size_t length = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.impl_->pkey.get(), key.public_key_.data(), &length) != 1 ||
      length != key.public_key_.size()) {
    crypto_failure();
  }
  return key;
}

std::string SessionKey::secret_hex() const { return hex_lower(impl_->seed); }

Signature SessionKey::sign(std::span<const std::uint8_t> message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Signature signature{};
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    crypto_failure();
  }
  return signature;
}

Signature SessionKey::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

SessionKey generate_session_key() {
  Hash32 seed{};
  random_bytes(seed);
  SessionKey key = SessionKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

talvo::expected<SessionKey, ProtocolError> parse_session_key(std::string_view text) {
  auto seed = parse_key32_hex(trim_unicode_whitespace(text), "session key");
  if (!seed) return talvo::unexpected(seed.error());
  SessionKey key = SessionKey::from_seed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return key;
}

bool verify_signature(const Hash32& public_key, std::span<const std::uint8_t> message, const Signature& signature) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace talvo::protocol
