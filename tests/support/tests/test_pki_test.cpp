#include <talvo/testing/test_pki.h>

#include <talvo/handle.h>

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace talvo::testing {
namespace {

constexpr std::int64_t kStart = 1'700'000'000;
constexpr std::int64_t kEnd = kStart + 86'400;

void free_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

// OpenSSL's own chain check of `leaf` under `root` with `intermediates` at `when`.
int verify_chain(const Certificate& root, const std::vector<Certificate>& intermediates, const Certificate& leaf,
                 std::int64_t when, X509_CRL* crl = nullptr) {
  talvo::Handle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root.get());
  if (crl != nullptr) {
    X509_STORE_add_crl(store.get(), crl);
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
  }
  talvo::Handle<STACK_OF(X509), free_stack> chain(sk_X509_new_null());
  for (const auto& c : intermediates) sk_X509_push(chain.get(), c.get());
  talvo::Handle<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain.get());
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(when));
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

struct SmallPki {
  EcKey root_key = EcKey::generate(Curve::P384);
  EcKey mid_key = EcKey::generate(Curve::P384);
  EcKey leaf_key = EcKey::generate(Curve::P256);
  Certificate root = Certificate::self_signed(CertificateSpec::ca({{"CN", "Test Root"}}, kStart, kEnd), root_key);
  Certificate mid = Certificate::issue(CertificateSpec::ca({{"CN", "Test CA"}, {"O", "talvo"}}, kStart, kEnd), mid_key,
                                       root, root_key);
  Certificate leaf = make_leaf(7);

  Certificate make_leaf(std::uint64_t serial) {
    auto spec = CertificateSpec::leaf({{"CN", "Test Leaf"}}, kStart + 10, kEnd - 10);
    spec.serial = serial;
    spec.digest = Digest::Sha256;
    return Certificate::issue(spec, leaf_key, mid, mid_key);
  }
};

TEST(TestPki, ChainVerifiesInsideItsWindowOnly) {
  SmallPki pki;
  EXPECT_EQ(verify_chain(pki.root, {pki.mid}, pki.leaf, kStart + 100), X509_V_OK);
  EXPECT_EQ(verify_chain(pki.root, {pki.mid}, pki.leaf, kStart + 5), X509_V_ERR_CERT_NOT_YET_VALID);
  EXPECT_EQ(verify_chain(pki.root, {pki.mid}, pki.leaf, kEnd - 5), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_NE(verify_chain(pki.root, {}, pki.leaf, kStart + 100), X509_V_OK);
}

TEST(TestPki, CrlRevokesTheListedSerial) {
  SmallPki pki;
  CrlSpec spec;
  spec.this_update = kStart;
  spec.next_update = kEnd;
  spec.revoked = {{7, kStart + 1}};
  Crl crl = Crl::issue(spec, pki.mid, pki.mid_key);
  EXPECT_EQ(verify_chain(pki.root, {pki.mid}, pki.leaf, kStart + 100, crl.get()), X509_V_ERR_CERT_REVOKED);
  EXPECT_EQ(verify_chain(pki.root, {pki.mid}, pki.make_leaf(8), kStart + 100, crl.get()), X509_V_OK);
  X509_REVOKED* entry = nullptr;
  talvo::Handle<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set_uint64(serial.get(), 7);
  EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), &entry, serial.get()), 1);
  ASN1_INTEGER_set_uint64(serial.get(), 8);
  EXPECT_EQ(X509_CRL_get0_by_serial(crl.get(), &entry, serial.get()), 0);
  EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(pki.mid.get())), 1);
  Crl reread = Crl::issue(spec, pki.mid, pki.mid_key);
  EXPECT_EQ(reread.pem().rfind("-----BEGIN X509 CRL-----", 0), 0u);
}

TEST(TestPki, RawExtensionIsWrittenAsGiven) {
  SmallPki pki;
  auto spec = CertificateSpec::leaf({{"CN", "With Extension"}}, kStart, kEnd);
  spec.extra_extensions.push_back({.oid = "1.2.840.113741.1.13.1", .value = {0x30, 0x03, 0x02, 0x01, 0x05}});
  spec.extra_extensions.push_back({.oid = "2.5.29.37", .value = {0x30, 0x00}, .critical = true});
  Certificate cert = Certificate::issue(spec, pki.leaf_key, pki.mid, pki.mid_key);
  Certificate again = Certificate::from_der(cert.der());
  EXPECT_EQ(again.der(), cert.der());
  EXPECT_EQ(Certificate::from_pem(cert.pem()).der(), cert.der());

  talvo::Handle<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj("1.2.840.113741.1.13.1", 1));
  int index = X509_get_ext_by_OBJ(again.get(), oid.get(), -1);
  ASSERT_GE(index, 0);
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(again.get(), index));
  EXPECT_EQ(Der(value->data, value->data + value->length), (Der{0x30, 0x03, 0x02, 0x01, 0x05}));
  EXPECT_EQ(X509_get_serialNumber(again.get())->length, 1);
}

TEST(TestPki, SignaturesVerifyInBothForms) {
  for (Curve curve : {Curve::P256, Curve::P384}) {
    EcKey key = EcKey::generate(curve);
    const std::vector<std::uint8_t> message = {'a', 'b', 'c'};
    Der raw = key.sign_raw(message, Digest::Sha384);
    ASSERT_EQ(raw.size(), 2 * key.order_size());
    EXPECT_EQ(key.public_point().size(), 1 + 2 * key.order_size());
    EXPECT_EQ(key.public_xy().size(), 2 * key.order_size());

    Der der = key.sign_der(message, Digest::Sha384);
    talvo::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha384(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()), 1);

    EcKey reread = EcKey::from_private_pem(key.private_key_pem());
    EXPECT_EQ(reread.public_key_der(), key.public_key_der());
  }
}

}  // namespace
}  // namespace talvo::testing
