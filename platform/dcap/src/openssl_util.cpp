#include "openssl_util.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <chrono>
#include <ctime>

namespace talvo::dcap {
namespace {

// sk_X509_free is a macro. The stack's certificates belong to the chain, not to the stack.
void free_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

std::string common_name(X509_NAME* name) {
  if (name == nullptr) return {};
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

// RFC 5280 counts a certificate as valid through the second of its notAfter, and a CRL as current
// through the second of its nextUpdate; OpenSSL counts that very second as past. Only that second
// is let through here: a time after it stays expired.
int accept_the_expiry_second(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return ok;
  const ASN1_TIME* end = nullptr;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_HAS_EXPIRED: end = X509_get0_notAfter(X509_STORE_CTX_get_current_cert(ctx)); break;
    case X509_V_ERR_CRL_HAS_EXPIRED:
      if (X509_CRL* crl = X509_STORE_CTX_get0_current_crl(ctx)) end = X509_CRL_get0_nextUpdate(crl);
      break;
    default: return ok;
  }
  const time_t now = X509_VERIFY_PARAM_get_time(X509_STORE_CTX_get0_param(ctx));
  if (end == nullptr || ASN1_TIME_cmp_time_t(end, now) != 0) return ok;
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace

Result<CertChain> parse_pem_chain(std::string_view pem) { return CertificatePool().parse_pem_chain(pem); }

void CertificatePool::add(std::span<const std::uint8_t> der, X509* cert) {
  X509_up_ref(cert);
  by_der_[std::string(der.begin(), der.end())] = X509Ptr(cert);
}

Result<CertChain> CertificatePool::parse_pem_chain(std::string_view pem) {
  talvo::Handle<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("out of memory");
  CertChain chain;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    std::string key(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    bool is_certificate = std::string_view(name) == "CERTIFICATE";
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_certificate) return fail("the PEM chain holds something other than a certificate");
    auto found = by_der_.find(key);
    if (found == by_der_.end()) {
      auto cert = parse_der_certificate(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
      if (!cert) return fail("a certificate of the PEM chain does not parse");
      found = by_der_.emplace(std::move(key), std::move(*cert)).first;
    }
    X509_up_ref(found->second.get());
    chain.emplace_back(found->second.get());
  }
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  // Running out of PEM blocks is the normal end; any other error is a broken block.
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) return fail("a block of the PEM chain does not parse");
  if (chain.empty()) return fail("the PEM chain holds no certificate");
  return chain;
}

Result<X509Ptr> parse_der_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert || p != der.data() + der.size()) return fail("the certificate is not DER");
  return cert;
}

Result<X509CrlPtr> parse_der_crl(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!crl || p != der.data() + der.size()) return fail("the CRL is not DER");
  return crl;
}

Result<EvpPkeyPtr> p256_key_from_xy(std::span<const std::uint8_t> xy) {
  if (xy.size() != 64) return fail("a P-256 public key is 64 bytes");
  unsigned char point[65];
  point[0] = 0x04;
  std::copy(xy.begin(), xy.end(), point + 1);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  talvo::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    ERR_clear_error();
    return fail("the attestation key is not a P-256 point");
  }
  return EvpPkeyPtr(key);
}

bool verify_p256_signature(EVP_PKEY* key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
  if (key == nullptr || signature.size() != 64) return false;
  talvo::Handle<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return false;
  talvo::Handle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size), message.data(), message.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

Result<std::vector<X509*>> verify_chain(const CertChain& chain, X509* root, std::span<X509_CRL* const> crls,
                                        std::int64_t now) {
  if (chain.empty()) return fail("the certificate chain is empty");
  talvo::Handle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  talvo::Handle<STACK_OF(X509), free_stack> untrusted(sk_X509_new_null());
  talvo::Handle<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), root) != 1) return fail("out of memory");
  for (X509_CRL* crl : crls) {
    if (X509_STORE_add_crl(store.get(), crl) != 1) return fail("out of memory");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), untrusted.get()) != 1) {
    return fail("out of memory");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_X509_STRICT);
  X509_STORE_CTX_set_verify_cb(ctx.get(), accept_the_expiry_second);
  int ok = X509_verify_cert(ctx.get());
  int code = X509_STORE_CTX_get_error(ctx.get());
  int depth = X509_STORE_CTX_get_error_depth(ctx.get());
  ERR_clear_error();
  if (ok != 1) {
    return fail(std::string(X509_verify_cert_error_string(code)) + " (certificate " + std::to_string(depth) +
                " of the chain)");
  }
  std::vector<X509*> built;
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(verified); ++i) built.push_back(sk_X509_value(verified, i));
  return built;
}

std::string subject_common_name(X509* cert) { return common_name(X509_get_subject_name(cert)); }
std::string issuer_common_name(X509* cert) { return common_name(X509_get_issuer_name(cert)); }

Result<std::int64_t> asn1_time_unix(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return fail("unreadable time");
  using namespace std::chrono;
  const sys_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  return duration_cast<seconds>(day.time_since_epoch()).count() + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace talvo::dcap
