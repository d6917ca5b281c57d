#include "nitro_chain.h"

#include <talvo/protocol/nitro.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <cstring>

namespace talvo::protocol::nitro_detail {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const noexcept { X509_STORE_CTX_free(ctx); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* eku) const noexcept { EXTENDED_KEY_USAGE_free(eku); }
};

// The reason of the oldest queued OpenSSL error, and an empty queue for the next caller.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

bool is_p384_key(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  return std::strcmp(group, SN_secp384r1) == 0;
}

// An extended-key-usage extension must list at least one purpose (RFC 5280: SIZE (1..MAX)).
bool has_empty_eku(X509* cert) {
  int index = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  if (index < 0) return false;
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  const unsigned char* p = ASN1_STRING_get0_data(value);
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(d2i_EXTENDED_KEY_USAGE(nullptr, &p, ASN1_STRING_length(value)));
  ERR_clear_error();
  return eku == nullptr || sk_ASN1_OBJECT_num(eku.get()) <= 0;
}

// What OpenSSL's path check leaves to us: the algorithm of every signature in the path and the
// empty extended key usage. The trust anchor's own self-signature is not part of the path.
talvo::expected<void, std::string> check_path(STACK_OF(X509) * path) {
  const int length = sk_X509_num(path);
  for (int depth = 0; depth < length; ++depth) {
    X509* cert = sk_X509_value(path, depth);
    if (has_empty_eku(cert))
      return talvo::unexpected(fmt::format("certificate at depth {} has an empty extended key usage", depth));
    if (depth + 1 == length) break;
    X509* issuer = sk_X509_value(path, depth + 1);
    if (X509_get_signature_nid(cert) != NID_ecdsa_with_SHA384 || !is_p384_key(X509_get0_pubkey(issuer)))
      return talvo::unexpected(
          fmt::format("certificate at depth {} is not signed with ECDSA P-384 and SHA-384", depth));
  }
  return {};
}

}  // namespace

void X509Free::operator()(X509* cert) const noexcept { X509_free(cert); }

talvo::expected<X509Ptr, std::string> parse_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return talvo::unexpected(openssl_reason());
  return cert;
}

talvo::expected<void, std::string> verify_chain(X509* root, X509* leaf, std::span<const Bytes> intermediates,
                                                std::uint64_t unix_seconds) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), root) != 1)
    return talvo::unexpected(openssl_reason());
  for (std::size_t i = 0; i < intermediates.size(); ++i) {
    auto cert = parse_certificate(intermediates[i]);
    if (!cert) return talvo::unexpected(fmt::format("intermediate {}: {}", i + 1, cert.error()));
    if (sk_X509_push(untrusted.get(), cert->get()) <= 0) return talvo::unexpected(openssl_reason());
    (void)cert->release();
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
    return talvo::unexpected(openssl_reason());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(unix_seconds));
  X509_VERIFY_PARAM_set_depth(param, static_cast<int>(kMaxNitroIntermediates));
  if (X509_verify_cert(ctx.get()) != 1) {
    int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return talvo::unexpected(std::string(X509_verify_cert_error_string(error)));
  }
  return check_path(X509_STORE_CTX_get0_chain(ctx.get()));
}

bool verify_es384(X509* cert, std::span<const std::uint8_t> message, std::span<const std::uint8_t> der_signature) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!is_p384_key(key)) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha384(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace talvo::protocol::nitro_detail
