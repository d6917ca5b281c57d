#include <talvo/testing/test_pki.h>

#include <talvo/handle.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace talvo::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::string text = "test PKI: " + what;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) fail(what);
  return p;
}

int check(int rc, const char* what) {
  if (rc <= 0) fail(what);
  return rc;
}

using BioPtr = talvo::Handle<BIO, BIO_free>;
using NamePtr = talvo::Handle<X509_NAME, X509_NAME_free>;
using ExtPtr = talvo::Handle<X509_EXTENSION, X509_EXTENSION_free>;
using IntPtr = talvo::Handle<ASN1_INTEGER, ASN1_INTEGER_free>;
using TimePtr = talvo::Handle<ASN1_TIME, ASN1_TIME_free>;

const char* curve_name(Curve curve) {
  switch (curve) {
    case Curve::P256: return "P-256";
    case Curve::P384: return "P-384";
    case Curve::P521: return "P-521";
  }
  return "P-256";
}

const EVP_MD* digest_md(Digest digest) {
  switch (digest) {
    case Digest::Sha256: return EVP_sha256();
    case Digest::Sha384: return EVP_sha384();
    case Digest::Sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

NamePtr make_name(const Name& fields) {
  NamePtr name(check(X509_NAME_new(), "X509_NAME_new"));
  for (const auto& [field, value] : fields) {
    check(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0),
          ("name field " + field).c_str());
  }
  return name;
}

TimePtr make_time(std::int64_t unix_seconds) {
  return TimePtr(check(ASN1_TIME_set(nullptr, static_cast<time_t>(unix_seconds)), "ASN1_TIME_set"));
}

IntPtr make_serial(std::uint64_t serial) {
  IntPtr value(check(ASN1_INTEGER_new(), "ASN1_INTEGER_new"));
  check(ASN1_INTEGER_set_uint64(value.get(), serial), "ASN1_INTEGER_set_uint64");
  return value;
}

ExtPtr text_extension(X509V3_CTX& ctx, int nid, const std::string& value) {
  return ExtPtr(check(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()),
                      (std::string("extension ") + OBJ_nid2sn(nid) + "=" + value).c_str()));
}

ExtPtr raw_extension(const RawExtension& raw) {
  talvo::Handle<ASN1_OBJECT, ASN1_OBJECT_free> obj(check(OBJ_txt2obj(raw.oid.c_str(), 1), ("OID " + raw.oid).c_str()));
  talvo::Handle<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> octets(
      check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new"));
  check(ASN1_OCTET_STRING_set(octets.get(), raw.value.data(), static_cast<int>(raw.value.size())),
        "ASN1_OCTET_STRING_set");
  return ExtPtr(check(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), raw.critical ? 1 : 0, octets.get()),
                      ("extension " + raw.oid).c_str()));
}

std::string basic_constraints_text(const BasicConstraints& bc) {
  std::string text = bc.critical ? "critical," : "";
  text += bc.ca ? "CA:TRUE" : "CA:FALSE";
  if (bc.path_length) text += ",pathlen:" + std::to_string(*bc.path_length);
  return text;
}

void add_cert_extension(X509* cert, ExtPtr ext) { check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext"); }

void add_extensions(const CertificateSpec& spec, X509* cert, X509* issuer) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (spec.basic_constraints)
    add_cert_extension(cert,
                       text_extension(ctx, NID_basic_constraints, basic_constraints_text(*spec.basic_constraints)));
  if (spec.key_usage) add_cert_extension(cert, text_extension(ctx, NID_key_usage, *spec.key_usage));
  if (spec.extended_key_usage)
    add_cert_extension(cert, text_extension(ctx, NID_ext_key_usage, *spec.extended_key_usage));
  if (spec.subject_key_identifier) add_cert_extension(cert, text_extension(ctx, NID_subject_key_identifier, "hash"));
  bool issuer_has_key_id = issuer == cert ? spec.subject_key_identifier : X509_get0_subject_key_id(issuer) != nullptr;
  if (spec.authority_key_identifier && issuer_has_key_id)
    add_cert_extension(cert, text_extension(ctx, NID_authority_key_identifier, "keyid:always"));
  for (const auto& raw : spec.extra_extensions) add_cert_extension(cert, raw_extension(raw));
}

std::shared_ptr<X509> build_certificate(const CertificateSpec& spec, const EcKey& subject_key, X509* issuer,
                                        const EcKey& issuer_key) {
  std::shared_ptr<X509> cert(check(X509_new(), "X509_new"), X509_free);
  X509* x = cert.get();
  check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
  check(X509_set_serialNumber(x, make_serial(spec.serial).get()), "X509_set_serialNumber");
  check(X509_set1_notBefore(x, make_time(spec.not_before).get()), "X509_set1_notBefore");
  check(X509_set1_notAfter(x, make_time(spec.not_after).get()), "X509_set1_notAfter");
  check(X509_set_subject_name(x, make_name(spec.subject).get()), "X509_set_subject_name");
  if (spec.issuer_name) {
    check(X509_set_issuer_name(x, make_name(*spec.issuer_name).get()), "X509_set_issuer_name");
  } else {
    X509_NAME* from = issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(x);
    check(X509_set_issuer_name(x, from), "X509_set_issuer_name");
  }
  check(X509_set_pubkey(x, subject_key.get()), "X509_set_pubkey");
  add_extensions(spec, x, issuer != nullptr ? issuer : x);
  check(X509_sign(x, issuer_key.get(), digest_md(spec.digest)), "X509_sign");
  return cert;
}

}  // namespace

// ---- EcKey

EcKey EcKey::generate(Curve curve) {
  return EcKey(std::shared_ptr<EVP_PKEY>(check(EVP_EC_gen(curve_name(curve)), "EVP_EC_gen"), EVP_PKEY_free));
}

EcKey EcKey::from_private_pem(const std::string& pem) {
  BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
  EVP_PKEY* key = check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_PrivateKey");
  return EcKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

Der EcKey::public_key_der() const {
  int len = check(i2d_PUBKEY(key_.get(), nullptr), "i2d_PUBKEY");
  Der out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  check(i2d_PUBKEY(key_.get(), &p), "i2d_PUBKEY");
  return out;
}

std::string EcKey::public_key_pem() const {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_PUBKEY(bio.get(), key_.get()), "PEM_write_bio_PUBKEY");
  return bio_text(bio.get());
}

std::string EcKey::private_key_pem() const {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

Der EcKey::public_point() const {
  unsigned char* point = nullptr;
  std::size_t len = EVP_PKEY_get1_encoded_public_key(key_.get(), &point);
  if (len == 0 || point == nullptr) fail("EVP_PKEY_get1_encoded_public_key");
  Der out(point, point + len);
  OPENSSL_free(point);
  return out;
}

Der EcKey::public_xy() const {
  Der point = public_point();
  return Der(point.begin() + 1, point.end());
}

std::size_t EcKey::order_size() const { return static_cast<std::size_t>((EVP_PKEY_get_bits(key_.get()) + 7) / 8); }

Der EcKey::sign_der(std::span<const std::uint8_t> message, Digest digest) const {
  talvo::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(check(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  check(EVP_DigestSignInit(ctx.get(), nullptr, digest_md(digest), nullptr, key_.get()), "EVP_DigestSignInit");
  std::size_t len = 0;
  check(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()), "EVP_DigestSign");
  Der out(len);
  check(EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()), "EVP_DigestSign");
  out.resize(len);
  return out;
}

Der EcKey::sign_raw(std::span<const std::uint8_t> message, Digest digest) const {
  Der der = sign_der(message, digest);
  const unsigned char* p = der.data();
  talvo::Handle<ECDSA_SIG, ECDSA_SIG_free> sig(
      check(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), "d2i_ECDSA_SIG"));
  const std::size_t n = order_size();
  Der out(2 * n);
  check(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), static_cast<int>(n)), "BN_bn2binpad");
  check(BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + n, static_cast<int>(n)), "BN_bn2binpad");
  return out;
}

// ---- Certificate

CertificateSpec CertificateSpec::ca(Name subject, std::int64_t not_before, std::int64_t not_after) {
  CertificateSpec spec;
  spec.subject = std::move(subject);
  spec.not_before = not_before;
  spec.not_after = not_after;
  spec.basic_constraints = BasicConstraints{.ca = true, .path_length = std::nullopt, .critical = true};
  spec.key_usage = "critical,keyCertSign,cRLSign";
  return spec;
}

CertificateSpec CertificateSpec::leaf(Name subject, std::int64_t not_before, std::int64_t not_after) {
  CertificateSpec spec;
  spec.subject = std::move(subject);
  spec.not_before = not_before;
  spec.not_after = not_after;
  spec.basic_constraints = BasicConstraints{.ca = false, .path_length = std::nullopt, .critical = true};
  spec.key_usage = "critical,digitalSignature";
  return spec;
}

Certificate Certificate::issue(const CertificateSpec& spec, const EcKey& subject_key, const Certificate& issuer,
                               const EcKey& issuer_key) {
  return Certificate(build_certificate(spec, subject_key, issuer.get(), issuer_key));
}

Certificate Certificate::self_signed(const CertificateSpec& spec, const EcKey& key) {
  return Certificate(build_certificate(spec, key, nullptr, key));
}

Certificate Certificate::from_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = check(d2i_X509(nullptr, &p, static_cast<long>(der.size())), "d2i_X509");
  return Certificate(std::shared_ptr<X509>(cert, X509_free));
}

Certificate Certificate::from_pem(const std::string& pem) {
  BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
  X509* cert = check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_X509");
  return Certificate(std::shared_ptr<X509>(cert, X509_free));
}

Der Certificate::der() const {
  int len = check(i2d_X509(cert_.get(), nullptr), "i2d_X509");
  Der out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  check(i2d_X509(cert_.get(), &p), "i2d_X509");
  return out;
}

std::string Certificate::pem() const {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_X509(bio.get(), cert_.get()), "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string pem_chain(std::span<const Certificate> certificates) {
  std::string out;
  for (const auto& cert : certificates) out += cert.pem();
  return out;
}

// ---- Crl

Crl Crl::issue(const CrlSpec& spec, const Certificate& issuer, const EcKey& issuer_key) {
  std::shared_ptr<X509_CRL> crl(check(X509_CRL_new(), "X509_CRL_new"), X509_CRL_free);
  X509_CRL* c = crl.get();
  check(X509_CRL_set_version(c, X509_CRL_VERSION_2), "X509_CRL_set_version");
  check(X509_CRL_set_issuer_name(c, X509_get_subject_name(issuer.get())), "X509_CRL_set_issuer_name");
  check(X509_CRL_set1_lastUpdate(c, make_time(spec.this_update).get()), "X509_CRL_set1_lastUpdate");
  check(X509_CRL_set1_nextUpdate(c, make_time(spec.next_update).get()), "X509_CRL_set1_nextUpdate");
  for (const auto& entry : spec.revoked) {
    X509_REVOKED* revoked = check(X509_REVOKED_new(), "X509_REVOKED_new");
    if (X509_REVOKED_set_serialNumber(revoked, make_serial(entry.serial).get()) <= 0 ||
        X509_REVOKED_set_revocationDate(revoked, make_time(entry.revocation_time).get()) <= 0 ||
        X509_CRL_add0_revoked(c, revoked) <= 0) {
      X509_REVOKED_free(revoked);
      fail("revoked entry");
    }
  }
  check(X509_CRL_sort(c), "X509_CRL_sort");
  if (spec.crl_number)
    check(X509_CRL_add1_ext_i2d(c, NID_crl_number, make_serial(*spec.crl_number).get(), 0, 0), "CRL number");
  if (spec.authority_key_identifier && X509_get0_subject_key_id(issuer.get()) != nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer.get(), nullptr, nullptr, c, 0);
    check(X509_CRL_add_ext(c, text_extension(ctx, NID_authority_key_identifier, "keyid:always").get(), -1),
          "X509_CRL_add_ext");
  }
  for (const auto& raw : spec.extra_extensions)
    check(X509_CRL_add_ext(c, raw_extension(raw).get(), -1), "X509_CRL_add_ext");
  check(X509_CRL_sign(c, issuer_key.get(), digest_md(spec.digest)), "X509_CRL_sign");
  return Crl(std::move(crl));
}

Der Crl::der() const {
  int len = check(i2d_X509_CRL(crl_.get(), nullptr), "i2d_X509_CRL");
  Der out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  check(i2d_X509_CRL(crl_.get(), &p), "i2d_X509_CRL");
  return out;
}

std::string Crl::pem() const {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_X509_CRL(bio.get(), crl_.get()), "PEM_write_bio_X509_CRL");
  return bio_text(bio.get());
}

}  // namespace talvo::testing
