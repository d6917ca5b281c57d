// What real evidence cannot show, on synthetic quotes and collateral from a test PKI shaped like
// Intel's: revocation, every TCB status and the policy's answer, advisories, the DEBUG bit, an
// SGX report, the service-TD measurement, QE identity mismatches, expired CRLs, a wrong root.
#include <talvo/dcap/retrieve.h>
#include <talvo/dcap/verify.h>

#include "sgx_pki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

namespace talvo::dcap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

class Synthetic : public ::testing::Test {
 protected:
  Result<VerifiedQuote> verify(const TcbPolicy& policy = accept_every_status(), std::uint64_t now = kSyntheticNow) {
    if (!pki_) pki_.emplace(pki_spec);
    auto bytes = build_quote(quote, *pki_);
    auto collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);
    return verify_quote(bytes, collateral, pki_->root.der(), now, policy);
  }

  PkiSpec pki_spec;
  QuoteSpec quote;
  TcbInfoSpec tcb;
  QeIdentitySpec qe;
  CrlSpecs crls;
  std::optional<SgxPki> pki_;
};

TEST_F(Synthetic, DefaultsVerifyAsUpToDate) {
  auto verified = verify(accept_daemon_statuses());
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->tcb_status, TcbStatus::UpToDate);
  EXPECT_TRUE(verified->advisory_ids.empty());
  EXPECT_EQ(verified->collateral_expiry, 1760000000);
}

struct StatusCase {
  const char* status;
  TcbStatus expected;
  bool daemon_accepts;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class PlatformStatus : public Synthetic, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PlatformStatus, IsReportedAndJudgedByThePolicy) {
  tcb.levels[0].status = GetParam().status;
  tcb.levels[0].advisory_ids = {"INTEL-SA-00001"};
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->tcb_status, GetParam().expected);
  EXPECT_EQ(tcb_status_name(verified->tcb_status), GetParam().status);
  EXPECT_THAT(verified->advisory_ids, ElementsAre("INTEL-SA-00001"));
  auto judged = verify(accept_daemon_statuses());
  EXPECT_EQ(judged.has_value(), GetParam().daemon_accepts);
  if (!judged) {
    EXPECT_EQ(judged.error().chain_text(),
              std::string("the TCB status ") + GetParam().status + " is not accepted (advisories INTEL-SA-00001)");
  }
}

INSTANTIATE_TEST_SUITE_P(AllSeven, PlatformStatus,
                         ::testing::Values(StatusCase{"UpToDate", TcbStatus::UpToDate, true},
                                           StatusCase{"SWHardeningNeeded", TcbStatus::SWHardeningNeeded, true},
                                           StatusCase{"ConfigurationNeeded", TcbStatus::ConfigurationNeeded, true},
                                           StatusCase{"ConfigurationAndSWHardeningNeeded",
                                                      TcbStatus::ConfigurationAndSWHardeningNeeded, true},
                                           StatusCase{"OutOfDate", TcbStatus::OutOfDate, false},
                                           StatusCase{"OutOfDateConfigurationNeeded",
                                                      TcbStatus::OutOfDateConfigurationNeeded, false},
                                           StatusCase{"Revoked", TcbStatus::Revoked, false}),
                         [](const auto& info) { return std::string(info.param.status); });

TEST_F(Synthetic, PlatformLevelIsTheFirstThePlatformMeets) {
  // A newer level the platform does not reach (SEAMLDR SVN 6) comes first.
  PlatformLevel newer;
  newer.sgx[7] = 6;
  tcb.levels.insert(tcb.levels.begin(), newer);
  tcb.levels[1].status = "SWHardeningNeeded";
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->tcb_status, TcbStatus::SWHardeningNeeded);
}

TEST_F(Synthetic, PlatformBelowEveryLevelIsRefused) {
  tcb.levels[0].pce_svn = 14;
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().chain_text(), HasSubstr("below every TCB level of the TCB info"));
}

TEST_F(Synthetic, TdxComponentsCountFromTheThirdWhenTheModuleHasAVersion) {
  tcb.levels[0].tdx[0] = 200;  // judged by the module identity instead
  EXPECT_TRUE(verify());
  quote.td.tee_tcb_svn[2] = 1;  // below the level's 2
  EXPECT_FALSE(verify());
}

TEST_F(Synthetic, OutdatedModuleOrQeFoldsIntoThePlatformStatus) {
  struct Case {
    const char* platform;
    const char* module;
    const char* qe;
    TcbStatus expected;
  };
  for (const auto& c :
       {Case{"UpToDate", "OutOfDate", "UpToDate", TcbStatus::OutOfDate},
        Case{"ConfigurationNeeded", "OutOfDate", "UpToDate", TcbStatus::OutOfDateConfigurationNeeded},
        Case{"SWHardeningNeeded", "UpToDate", "OutOfDate", TcbStatus::OutOfDate},
        Case{"ConfigurationAndSWHardeningNeeded", "UpToDate", "OutOfDate", TcbStatus::OutOfDateConfigurationNeeded},
        Case{"UpToDate", "UpToDate", "Revoked", TcbStatus::Revoked},
        Case{"UpToDate", "Revoked", "UpToDate", TcbStatus::Revoked}}) {
    tcb.levels[0].status = c.platform;
    tcb.modules[0].levels[0].status = c.module;
    qe.levels[0].status = c.qe;
    auto verified = verify();
    ASSERT_TRUE(verified) << verified.error().chain_text();
    EXPECT_EQ(verified->tcb_status, c.expected) << c.platform << " + " << c.module << " + " << c.qe;
  }
}

TEST_F(Synthetic, AdvisoryIdsOfPlatformModuleAndQeAreCarriedOnceInOrder) {
  tcb.levels[0].status = "SWHardeningNeeded";
  tcb.levels[0].advisory_ids = {"INTEL-SA-00615", "INTEL-SA-00657"};
  tcb.modules[0].levels[0].advisory_ids = {"INTEL-SA-00657", "INTEL-SA-01036"};
  qe.levels[0].advisory_ids = {"INTEL-SA-01099"};
  auto verified = verify(accept_daemon_statuses());
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->tcb_status, TcbStatus::SWHardeningNeeded);
  EXPECT_THAT(verified->advisory_ids,
              ElementsAre("INTEL-SA-00615", "INTEL-SA-00657", "INTEL-SA-01036", "INTEL-SA-01099"));
  auto refusing = accept_daemon_statuses();
  refusing.refused_advisory_ids = {"INTEL-SA-01036"};
  auto refused = verify(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "the advisory INTEL-SA-01036 is refused");
}

TEST_F(Synthetic, ModuleSvnBelowItsLevelsOrUnknownModuleIsRefused) {
  quote.td.tee_tcb_svn[0] = 3;
  EXPECT_THAT(verify().error().chain_text(), HasSubstr("the TDX module's SVN 3 is below every TCB level of TDX_01"));
  quote.td.tee_tcb_svn = {6, 2, 3};
  EXPECT_THAT(verify().error().chain_text(), HasSubstr("the TCB info has no TDX module identity TDX_02"));
  quote.td.tee_tcb_svn = {6, 1, 3};
  quote.td.mr_signer_seam[0] = 1;
  EXPECT_THAT(verify().error().chain_text(), HasSubstr("MRSIGNERSEAM does not match"));
}

TEST_F(Synthetic, RevokedPckCertificateIsRefused) {
  crls.revoked_pck_serials = {pki_spec.pck_serial};
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(),
            "the PCK certificate chain: certificate revoked (certificate 0 of the chain)");
  // The context is a link of its own, so a caller can add its own above it.
  EXPECT_EQ(verified.error().message(), "the PCK certificate chain");
  EXPECT_THAT(verified.error().causes(), ElementsAre("certificate revoked (certificate 0 of the chain)"));
}

TEST_F(Synthetic, DebugTdIsRefused) {
  quote.td.td_attributes[0] |= 0x01;
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the TDX VM runs in debug mode, where its host can read its memory");
  auto allowing = accept_every_status();
  allowing.allow_debug = true;
  EXPECT_TRUE(verify(allowing));
}

TEST_F(Synthetic, Tdx15ReportNeedsAZeroServiceTdMeasurement) {
  quote.version = 5;
  quote.body_type = BodyType::TdReport15;
  quote.td.mr_service_td = Measurement{};
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error().chain_text();
  quote.td.mr_service_td->back() = 1;
  verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the TD report's service-TD measurement is not 48 zero bytes");
  auto skipping = accept_every_status();
  skipping.check_service_td = false;
  EXPECT_TRUE(verify(skipping));
}

TEST_F(Synthetic, SgxEnclaveQuoteVerifiesWithSgxCollateral) {
  quote.version = 5;
  quote.body_type = BodyType::SgxEnclave;
  tcb.id = "SGX";
  qe.id = "QE";
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->quote.td_report(), nullptr);
  // TDX collateral does not serve it.
  tcb.id = "TDX";
  EXPECT_THAT(verify().error().chain_text(), HasSubstr("the TCB info is for TDX, the quote is from SGX"));
}

TEST_F(Synthetic, QeIdentityMismatchesAreRefused) {
  struct Case {
    const char* name;
    void (*change)(QuoteSpec&, QeIdentitySpec&);
    const char* message;
  };
  const Case cases[] = {
      {"mrsigner", [](QuoteSpec& q, QeIdentitySpec&) { q.qe.mr_signer[5] ^= 1; }, "the QE's MRSIGNER does not match"},
      {"isvprodid", [](QuoteSpec&, QeIdentitySpec& i) { i.isv_prod_id = 1; }, "the QE's ISVPRODID does not match"},
      {"miscselect", [](QuoteSpec& q, QeIdentitySpec&) { q.qe.misc_select = 1; }, "the QE's MISCSELECT does not match"},
      {"attributes", [](QuoteSpec& q, QeIdentitySpec&) { q.qe.attributes[0] = 0x13; },
       "the QE's attributes do not match"},
      {"isvsvn", [](QuoteSpec& q, QeIdentitySpec&) { q.qe.isv_svn = 3; }, "the QE's ISVSVN 3 is below every TCB level"},
      {"id", [](QuoteSpec&, QeIdentitySpec& i) { i.id = "QE"; }, "the QE identity is for QE, the quote needs TD_QE"},
  };
  for (const auto& c : cases) {
    QuoteSpec saved_quote = quote;
    QeIdentitySpec saved_qe = qe;
    c.change(quote, qe);
    auto verified = verify();
    ASSERT_FALSE(verified) << c.name;
    EXPECT_THAT(verified.error().chain_text(), HasSubstr(c.message)) << c.name;
    quote = saved_quote;
    qe = saved_qe;
  }
  // Bits outside the attributes mask do not matter.
  quote.qe.attributes[8] = 0x03;
  EXPECT_TRUE(verify());
}

TEST_F(Synthetic, ExpiredCrlIsRefused) {
  crls.next_update = kSyntheticNow - 1;
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().chain_text(),
              HasSubstr("the collateral expired at 2025-06-30T23:59:59Z (the root CA CRL)"));
}

// A CRL is current through the second of its nextUpdate and a certificate valid through the second
// of its notAfter: that second passes, the next one does not, both in the whole verification
// (whose own expiry check comes first) and in the chain verification alone.
TEST_F(Synthetic, TheExpirySecondItselfStillPasses) {
  struct Case {
    const char* what;
    std::int64_t offset;  // expiry minus verification time
    bool passes;
    const char* evidence_error;
  };
  const Case cases[] = {
      {"CRL", 1, true, ""},
      {"CRL", 0, true, ""},
      {"CRL", -1, false, "the PCK certificate chain: CRL has expired (certificate 0 of the chain)"},
      {"certificate", 1, true, ""},
      {"certificate", 0, true, ""},
      {"certificate", -1, false, "the PCK certificate chain: certificate has expired (certificate 2 of the chain)"},
  };
  for (const auto& c : cases) {
    const std::int64_t expiry = static_cast<std::int64_t>(kSyntheticNow) + c.offset;
    pki_spec = {};
    crls = {};
    if (std::string_view(c.what) == "CRL") crls.next_update = expiry;
    if (std::string_view(c.what) == "certificate") pki_spec.not_after = expiry;
    pki_.reset();
    auto whole = verify();
    EXPECT_EQ(whole.has_value(), c.passes) << c.what << " " << c.offset;
    if (!whole) {
      EXPECT_THAT(whole.error().chain_text(), HasSubstr("the collateral expired at")) << c.what;
    }

    auto bytes = build_quote(quote, *pki_);
    auto collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);
    auto decoded = decode_quote(bytes);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    auto evidence =
        verify_quote_evidence(*decoded, pki_->root.der(), collateral.root_ca_crl, collateral.pck_crl, kSyntheticNow);
    EXPECT_EQ(evidence.has_value(), c.passes) << c.what << " " << c.offset;
    if (!evidence) {
      EXPECT_EQ(evidence.error().chain_text(), c.evidence_error) << c.what << " " << c.offset;
    }
  }
}

// A chain's own copy of the root is never used as the anchor, but one that differs from the
// trusted root (here: the same name, another key) is refused instead of ignored.
TEST_F(Synthetic, ChainsWhoseRootCopyDiffersAreRefused) {
  pki_.emplace(pki_spec);
  auto forged_key = EcKey::generate(::talvo::testing::Curve::P256);
  auto forged_root = Certificate::self_signed(
      ::talvo::testing::CertificateSpec::ca(
          {{"CN", "Test SGX Root CA"}, {"O", "Intel Corporation"}, {"L", "Santa Clara"}, {"ST", "CA"}, {"C", "US"}},
          pki_spec.not_before, pki_spec.not_after),
      forged_key);
  auto verify_with = [&](const QuoteSpec& spec, const Collateral& collateral) {
    return verify_quote(build_quote(spec, *pki_), collateral, pki_->root.der(), kSyntheticNow, accept_every_status());
  };
  const auto collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);

  QuoteSpec forged = quote;
  std::array<Certificate, 3> chain{pki_->pck, pki_->ca, forged_root};
  forged.pck_chain_pem = ::talvo::testing::pem_chain(chain);
  auto refused = verify_with(forged, collateral);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "the PCK certificate chain: its copy of the root certificate differs from the trusted root");

  auto forged_collateral = collateral;
  std::array<Certificate, 2> tcb_chain{pki_->tcb_signing, forged_root};
  forged_collateral.tcb_info_issuer_chain = ::talvo::testing::pem_chain(tcb_chain);
  refused = verify_with(quote, forged_collateral);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "the TCB info issuer chain: its copy of the root certificate differs from the trusted root");

  // A chain that leaves the root out, or carries it byte for byte, is fine.
  QuoteSpec without_root = quote;
  std::array<Certificate, 2> short_chain{pki_->pck, pki_->ca};
  without_root.pck_chain_pem = ::talvo::testing::pem_chain(short_chain);
  auto accepted = verify_with(without_root, collateral);
  EXPECT_TRUE(accepted) << accepted.error().chain_text();
  EXPECT_TRUE(verify_with(quote, collateral));
}

// The certification data may not make the verifier parse more than a chain's worth of PEM.
TEST_F(Synthetic, PckChainOver16KiBIsRefusedUnread) {
  pki_.emplace(pki_spec);
  std::array<Certificate, 3> chain{pki_->pck, pki_->ca, pki_->root};
  std::string pem = ::talvo::testing::pem_chain(chain);
  QuoteSpec at_limit = quote;
  at_limit.pck_chain_pem = pem + std::string(kMaxPckChainSize - pem.size(), '\n');
  auto collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);
  auto verified =
      verify_quote(build_quote(at_limit, *pki_), collateral, pki_->root.der(), kSyntheticNow, accept_every_status());
  EXPECT_TRUE(verified) << verified.error().chain_text();
  QuoteSpec over = at_limit;
  *over.pck_chain_pem += '\n';
  auto decoded = decode_quote(build_quote(over, *pki_));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().chain_text(), "the PCK certificate chain is larger than 16 KiB");
}

TEST_F(Synthetic, ExpiredDocumentsAreRefused) {
  qe.next_update = kSyntheticNow - 10;
  EXPECT_THAT(verify().error().chain_text(), HasSubstr("(the QE identity)"));
  qe = {};
  tcb.issue_date = kSyntheticNow + 10;
  EXPECT_THAT(verify().error().chain_text(), HasSubstr("the TCB info is not valid before"));
}

TEST_F(Synthetic, WrongRootIsRefused) {
  SgxPki other;
  pki_.emplace(pki_spec);
  auto bytes = build_quote(quote, *pki_);
  auto collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);
  auto verified = verify_quote(bytes, collateral, other.root.der(), kSyntheticNow, accept_every_status());
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().chain_text(), HasSubstr("the PCK certificate chain: "));
}

TEST_F(Synthetic, DocumentsSignedByAnotherKeyAreRefused) {
  pki_.emplace(pki_spec);
  auto bytes = build_quote(quote, *pki_);
  auto collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);
  collateral.tcb_info += ' ';  // the same JSON, but no longer the signed text
  auto verified = verify_quote(bytes, collateral, pki_->root.der(), kSyntheticNow, accept_every_status());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the signature of the TCB info does not verify");
  // A TCB info signed by the PCK CA (a certificate of the same root) is not Intel's TCB signer's.
  collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);
  std::array<Certificate, 2> ca_chain{pki_->ca, pki_->root};
  collateral.tcb_info_issuer_chain = ::talvo::testing::pem_chain(ca_chain);
  verified = verify_quote(bytes, collateral, pki_->root.der(), kSyntheticNow, accept_every_status());
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().chain_text(), HasSubstr("TCB info"));
}

// Each issuer chain is checked on its own: a QE identity signed by a second, revoked TCB signing
// certificate fails although the TCB info's chain is good.
TEST_F(Synthetic, RevokedSignerOfOneDocumentIsRefused) {
  pki_.emplace(pki_spec);
  auto key = EcKey::generate(::talvo::testing::Curve::P256);
  auto spec = ::talvo::testing::CertificateSpec::leaf({{"CN", "Intel SGX TCB Signing"}, {"O", "Intel Corporation"}},
                                                      pki_spec.not_before, pki_spec.not_after);
  spec.serial = 0x99;
  auto second = Certificate::issue(spec, key, pki_->root, pki_->root_key);
  crls.revoked_ca_serials = {0x99};
  auto bytes = build_quote(quote, *pki_);
  auto collateral = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls);
  std::array<Certificate, 2> chain{second, pki_->root};
  collateral.qe_identity_issuer_chain = ::talvo::testing::pem_chain(chain);
  collateral.qe_identity_signature = key.sign_raw(
      std::span(reinterpret_cast<const std::uint8_t*>(collateral.qe_identity.data()), collateral.qe_identity.size()),
      ::talvo::testing::Digest::Sha256);
  auto verified = verify_quote(bytes, collateral, pki_->root.der(), kSyntheticNow, accept_every_status());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(),
            "the QE identity issuer chain: certificate revoked (certificate 0 of the chain)");
  crls.revoked_ca_serials.clear();
  collateral.root_ca_crl = build_collateral(*pki_, tcb_info_json(tcb), qe_identity_json(qe), crls).root_ca_crl;
  EXPECT_TRUE(verify_quote(bytes, collateral, pki_->root.der(), kSyntheticNow, accept_every_status()));
}

TEST_F(Synthetic, FmspcOfTheTcbInfoMustBeThePlatforms) {
  tcb.fmspc = "00906ED50000";
  EXPECT_THAT(verify().error().chain_text(),
              HasSubstr("the TCB info is for FMSPC 00906ED50000, the PCK certificate has FMSPC B0C06F000000"));
}

TEST_F(Synthetic, MinimumTcbEvaluationDataNumber) {
  auto policy = accept_every_status();
  policy.min_tcb_evaluation_data_number = 18;
  EXPECT_THAT(verify(policy).error().chain_text(),
              HasSubstr("the TCB evaluation data number 17 is below the minimum 18"));
  policy.min_tcb_evaluation_data_number = 17;
  EXPECT_TRUE(verify(policy));
}

TEST(SyntheticUrls, ProcessorCaAndFmspcShapeTheUrls) {
  PkiSpec spec;
  spec.processor_ca = true;
  spec.platform.fmspc = {0x00, 0x90, 0x6e, 0xd5, 0x00, 0x00};
  SgxPki pki(spec);
  auto urls = collateral_urls("https://pccs.example/", build_quote(QuoteSpec{}, pki));
  ASSERT_TRUE(urls) << urls.error().chain_text();
  EXPECT_EQ(urls->tcb_info, "https://pccs.example/tdx/certification/v4/tcb?fmspc=00906ED50000");
  EXPECT_EQ(urls->qe_identity, "https://pccs.example/tdx/certification/v4/qe/identity");
  EXPECT_EQ(urls->pck_crl, "https://pccs.example/sgx/certification/v4/pckcrl?ca=processor&encoding=der");
  EXPECT_EQ(urls->root_ca_crl, "https://pccs.example/sgx/certification/v4/rootcacrl");
}

}  // namespace
}  // namespace talvo::dcap
