// Verification of the real quotes with their real collateral at moments inside and outside
// the collateral's validity.
#include <talvo/dcap/collateral.h>
#include <talvo/dcap/intel_root.h>
#include <talvo/dcap/verify.h>
#include <talvo/testing/test_pki.h>
#include <talvo/testing/vectors.h>

#include "sgx_pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvo::dcap {
namespace {

using ::testing::HasSubstr;

constexpr std::uint64_t kVectorsDay = 1751328000;  // 2025-07-01T00:00:00Z
constexpr std::uint64_t k2025_07_20 = 1752969600;  // 2025-07-20T00:00:00Z
constexpr std::uint64_t k2026_03_01 = 1772323200;  // 2026-03-01T00:00:00Z
constexpr std::uint64_t k2023_06_20 = 1687219200;  // 2023-06-20T00:00:00Z

using testing::accept_daemon_statuses;
using testing::accept_every_status;

// Parses a collateral vector. On failure it records a non-fatal failure and returns an empty
// Collateral, because gtest's ASSERT macros only work in void functions; the test then goes on and
// fails at verification.
Collateral sample_collateral(const char* file) {
  auto collateral = collateral_from_json(::talvo::testing::read_vector_text(file));
  EXPECT_TRUE(collateral) << collateral.error().chain_text();
  return collateral ? *collateral : Collateral{};
}

TEST(RealQuote, SampleV4IsUpToDateInsideItsWindow) {
  TALVO_REQUIRE_VECTORS();
  auto quote = ::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral = sample_collateral("tdx/sample/quote_v4_collateral.json");
  // kVectorsDay lies inside every validity window of the sample collateral. The earliest window
  // end, the PCK CRL's next update, is 1752919235, so this moment is accepted.
  auto verified = verify_quote(quote, collateral, intel_sgx_root_ca_der(), kVectorsDay, accept_daemon_statuses());
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->tcb_status, TcbStatus::UpToDate);
  EXPECT_TRUE(verified->advisory_ids.empty());
  EXPECT_EQ(verified->collateral_expiry, 1752919235);  // 2025-07-19T10:00:35Z, the PCK CRL's next update
  EXPECT_EQ(verified->tcb_evaluation_data_number, 17u);
}

TEST(RealQuote, SampleV4IsRefusedOnceTheCollateralExpired) {
  TALVO_REQUIRE_VECTORS();
  auto quote = ::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral = sample_collateral("tdx/sample/quote_v4_collateral.json");
  // k2025_07_20 is 1752969600, which is 50365 s past the PCK CRL's next update. The error names
  // both the moment and which piece of collateral ran out.
  auto verified = verify_quote(quote, collateral, intel_sgx_root_ca_der(), k2025_07_20, accept_daemon_statuses());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the collateral expired at 2025-07-19T10:00:35Z (the PCK CRL)");
  // One second after the earliest expiry is already too late; the moment itself is not.
  EXPECT_FALSE(verify_quote(quote, collateral, intel_sgx_root_ca_der(), 1752919236, accept_daemon_statuses()));
}

TEST(RealQuote, SampleV4IsRefusedBeforeItsCollateralWasIssued) {
  TALVO_REQUIRE_VECTORS();
  auto quote = ::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral = sample_collateral("tdx/sample/quote_v4_collateral.json");
  auto verified =
      verify_quote(quote, collateral, intel_sgx_root_ca_der(), kVectorsDay - 20 * 86400, accept_daemon_statuses());
  ASSERT_FALSE(verified);
}

TEST(RealQuote, OutdatedV5SignaturesVerifyAndItsTcbIsRefused) {
  TALVO_REQUIRE_VECTORS();
  auto quote = ::talvo::testing::read_vector_file("tdx/sample/quote_v5_outdated.bin");
  auto collateral = sample_collateral("tdx/sample/quote_v5_outdated_collateral.json");
  // Every TCB status is accepted here, so the expected error text shows the refusal comes from TCB
  // evaluation itself and not from the status filter.
  auto verified = verify_quote(quote, collateral, intel_sgx_root_ca_der(), k2026_03_01, accept_every_status());
  ASSERT_FALSE(verified);
  // Chains, CRLs, signatures and the QE binding have all passed by the time the TCB is judged.
  EXPECT_THAT(verified.error().chain_text(), HasSubstr("the quote's TCB: TCB evaluation: "));
}

TEST(RealQuote, RefusesAnotherRootOfTheSameName) {
  TALVO_REQUIRE_VECTORS();
  auto quote = ::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral = sample_collateral("tdx/sample/quote_v4_collateral.json");
  auto key = ::talvo::testing::EcKey::generate(::talvo::testing::Curve::P256);
  // A fresh P-256 key under the genuine root's subject name, valid from 1500000000 to 2500000000.
  // That window covers kVectorsDay, so a refusal can only come from the signatures not matching
  // this key, not from dates or names.
  auto root = ::talvo::testing::Certificate::self_signed(
      ::talvo::testing::CertificateSpec::ca(
          {{"CN", "Intel SGX Root CA"}, {"O", "Intel Corporation"}, {"L", "Santa Clara"}, {"ST", "CA"}, {"C", "US"}},
          1500000000, 2500000000),
      key);
  auto verified = verify_quote(quote, collateral, root.der(), kVectorsDay, accept_daemon_statuses());
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().chain_text(), HasSubstr("chain"));
}

// The Sapphire Rapids quote carries test text after its signature data: the quote proper (up to
// the end its sizes give) verifies, the whole file is refused.
TEST(RealQuote, SapphireRapidsEvidenceVerifies) {
  TALVO_REQUIRE_VECTORS();
  auto bytes = ::talvo::testing::read_vector_file("tdx/spr/quote_v4.bin");
  auto whole = decode_quote(bytes);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().chain_text(), "unexpected data after the quote's signature data");
  // Dropping the trailing 39 bytes of test text leaves exactly the bytes the quote's own sizes
  // cover, which then decode.
  auto quote = decode_quote(std::span(bytes).first(bytes.size() - 39));
  ASSERT_TRUE(quote) << quote.error().chain_text();
  auto root_crl = ::talvo::testing::read_vector_file("tdx/spr/root_ca_crl.der");
  auto pck_crl = ::talvo::testing::read_vector_file("tdx/spr/pck_crl_platform.der");
  // The root CRL and platform PCK CRL come as separate DER files, so this checks the evidence
  // alone, without the collateral bundle that verify_quote uses.
  auto evidence = verify_quote_evidence(*quote, intel_sgx_root_ca_der(), root_crl, pck_crl, k2023_06_20);
  EXPECT_TRUE(evidence) << evidence.error().chain_text();
  // After the PCK CRL's next update the chain no longer verifies.
  EXPECT_FALSE(verify_quote_evidence(*quote, intel_sgx_root_ca_der(), root_crl, pck_crl, k2023_06_20 + 30 * 86400));
}

// Checks a signed body's signature with the public key of the certificate read from signer_pem.
// The signature is 64 raw bytes: r then s, 32 bytes each. EVP_DigestVerify needs a DER
// ECDSA-Sig-Value, so the bytes are wrapped in an ECDSA_SIG and re-encoded before a SHA-256 check
// over the body text.
bool signed_by(const SignedBody& body, const std::string& signer_pem) {
  auto signer = ::talvo::testing::Certificate::from_pem(signer_pem);
  // The key is borrowed from signer, so it is not freed here and is used only while signer lives.
  EVP_PKEY* key = X509_get0_pubkey(signer.get());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, and the ECDSA_SIG_free below releases them.
  ECDSA_SIG_set0(sig, BN_bin2bn(body.signature.data(), 32, nullptr),
                 BN_bin2bn(body.signature.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // i2d_ECDSA_SIG allocates der itself because der starts null. That buffer is released with
  // OPENSSL_free.
  int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size),
                             reinterpret_cast<const unsigned char*>(body.body.data()), body.body.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(RealQuote, SapphireRapidsBodiesAreSignedByTheTcbSigningKey) {
  TALVO_REQUIRE_VECTORS();
  auto collateral = sample_collateral("tdx/sample/quote_v4_collateral.json");
  // split_signed_body separates the text under the named key from its signature. The starts_with
  // check shows the body is kept as the exact text that was signed, not re-serialized.
  auto tcb = split_signed_body(::talvo::testing::read_vector_text("tdx/spr/tcb_info.json"), "tcbInfo");
  auto qe = split_signed_body(::talvo::testing::read_vector_text("tdx/spr/qe_identity.json"), "enclaveIdentity");
  ASSERT_TRUE(tcb) << tcb.error().chain_text();
  ASSERT_TRUE(qe) << qe.error().chain_text();
  EXPECT_TRUE(tcb->body.starts_with("{\"id\":\"TDX\""));
  // The Sapphire Rapids bodies are checked against the signer from the sample collateral's TCB
  // info issuer chain. Both verify, so one TCB signing key signed both vector sets.
  EXPECT_TRUE(signed_by(*tcb, collateral.tcb_info_issuer_chain));
  EXPECT_TRUE(signed_by(*qe, collateral.tcb_info_issuer_chain));
  // One changed byte of the body no longer verifies.
  tcb->body[10] ^= 1;
  EXPECT_FALSE(signed_by(*tcb, collateral.tcb_info_issuer_chain));
}

}  // namespace
}  // namespace talvo::dcap
