#include "nitro_chain.h"

#include "nitro_es384.h"

#include <talvo/protocol/nitro.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <optional>

namespace talvo::protocol::nitro_detail {
namespace {

// sk_X509_pop_free is a macro. The stack owns the intermediates pushed onto it.
void free_certificates(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }

// The reason of the oldest queued OpenSSL error, and an empty queue for the next caller.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// An extended-key-usage extension must list at least one purpose (RFC 5280: SIZE (1..MAX)).
bool has_empty_eku(X509* cert) {
  int index = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  if (index < 0) return false;
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  const unsigned char* p = ASN1_STRING_get0_data(value);
  talvo::Handle<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(
      d2i_EXTENDED_KEY_USAGE(nullptr, &p, ASN1_STRING_length(value)));
  ERR_clear_error();
  return eku == nullptr || sk_ASN1_OBJECT_num(eku.get()) <= 0;
}

// The DER of the to-be-signed part of a certificate, as received: OpenSSL keeps the original
// encoding of a parsed certificate's TBS, and i2d_X509 writes it back unchanged.
std::optional<Bytes> tbs_bytes(X509* cert, Bytes& storage) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return std::nullopt;
  storage.assign(der, der + length);
  OPENSSL_free(der);
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE, ... }: step into the outer header.
  const unsigned char* p = storage.data();
  long content = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&p, &content, &tag, &cls, length) & 0x80) return std::nullopt;
  const unsigned char* tbs = p;
  if (ASN1_get_object(&p, &content, &tag, &cls, length - (p - storage.data())) & 0x80 || tag != V_ASN1_SEQUENCE)
    return std::nullopt;
  return Bytes(tbs, p + content);
}

// The signature of `cert` by `issuer`, checked as OpenSSL's own check does (the two algorithm
// fields equal, no unused bits in the signature, strict DER) but on the faster ES384 code.
bool signature_verifies(X509* cert, X509* issuer) {
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, cert);
  if (signature == nullptr || algorithm == nullptr || X509_ALGOR_cmp(algorithm, X509_get0_tbs_sigalg(cert)) != 0)
    return false;
  if ((signature->flags & 0x07) != 0) return false;
  Bytes storage;
  auto tbs = tbs_bytes(cert, storage);
  if (!tbs) return false;
  return es384_verify(X509_get0_pubkey(issuer), *tbs,
                      std::span<const std::uint8_t>(signature->data, static_cast<std::size_t>(signature->length)));
}

// Our reasons for refusing a path, kept beside the store context.
struct PathCheck {
  std::string refusal;
};

int refuse(X509_STORE_CTX* ctx, X509* cert, int depth, int error, std::string text = {}) {
  X509_STORE_CTX_set_error_depth(ctx, depth);
  X509_STORE_CTX_set_current_cert(ctx, cert);
  X509_STORE_CTX_set_error(ctx, error);
  if (!text.empty()) static_cast<PathCheck*>(X509_STORE_CTX_get_app_data(ctx))->refusal = std::move(text);
  return 0;
}

// Stands in for OpenSSL's last path step (signatures and validity times), after it has built the
// path and checked constraints and key usage. From the trust anchor down: every signature must be
// ECDSA P-384 with SHA-384 and verify, every certificate must be valid at the verification time,
// and no certificate may carry an empty extended key usage. The anchor's self-signature is not
// part of the path.
int verify_path(X509_STORE_CTX* ctx) {
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx);
  const time_t when = X509_VERIFY_PARAM_get_time(X509_STORE_CTX_get0_param(ctx));
  const int length = sk_X509_num(path);
  // A path of one certificate is the anchor itself, which must then be self-issued (as OpenSSL's
  // own step requires).
  if (length == 1 && X509_check_issued(sk_X509_value(path, 0), sk_X509_value(path, 0)) != X509_V_OK)
    return refuse(ctx, sk_X509_value(path, 0), 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
  for (int depth = length - 1; depth >= 0; --depth) {
    X509* cert = sk_X509_value(path, depth);
    if (depth + 1 < length) {
      X509* issuer = sk_X509_value(path, depth + 1);
      if (X509_get_signature_nid(cert) != NID_ecdsa_with_SHA384 || !is_p384_key(X509_get0_pubkey(issuer)))
        return refuse(ctx, cert, depth, X509_V_ERR_APPLICATION_VERIFICATION,
                      fmt::format("certificate at depth {} is not signed with ECDSA P-384 and SHA-384", depth));
      if (!signature_verifies(cert, issuer)) return refuse(ctx, cert, depth, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    }
    // Valid from the second of notBefore through the second of notAfter, both included (RFC 5280
    // 4.1.2.5); OpenSSL's own comparison would count the notAfter second as past.
    const int from_start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), when);
    if (from_start == -2) return refuse(ctx, cert, depth, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD);
    if (from_start > 0) return refuse(ctx, cert, depth, X509_V_ERR_CERT_NOT_YET_VALID);
    const int to_end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), when);
    if (to_end == -2) return refuse(ctx, cert, depth, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD);
    if (to_end < 0) return refuse(ctx, cert, depth, X509_V_ERR_CERT_HAS_EXPIRED);
    if (has_empty_eku(cert))
      return refuse(ctx, cert, depth, X509_V_ERR_APPLICATION_VERIFICATION,
                    fmt::format("certificate at depth {} has an empty extended key usage", depth));
  }
  return 1;
}

}  // namespace

talvo::expected<X509Ptr, std::string> parse_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return talvo::unexpected(openssl_reason());
  return cert;
}

talvo::expected<void, std::string> verify_chain(X509* root, X509* leaf, std::span<const Bytes> intermediates,
                                                std::uint64_t unix_seconds) {
  talvo::Handle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  talvo::Handle<STACK_OF(X509), free_certificates> untrusted(sk_X509_new_null());
  talvo::Handle<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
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
  PathCheck check;
  X509_STORE_CTX_set_app_data(ctx.get(), &check);
  X509_STORE_CTX_set_verify(ctx.get(), verify_path);
  if (X509_verify_cert(ctx.get()) != 1) {
    int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (!check.refusal.empty()) return talvo::unexpected(std::move(check.refusal));
    return talvo::unexpected(std::string(X509_verify_cert_error_string(error)));
  }
  return {};
}

bool verify_es384(X509* cert, std::span<const std::uint8_t> message, std::span<const std::uint8_t> der_signature) {
  return es384_verify(X509_get0_pubkey(cert), message, der_signature);
}

}  // namespace talvo::protocol::nitro_detail
