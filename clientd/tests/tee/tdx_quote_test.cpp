// verify_tdx_quote with the daemon's fixed policy on the real quotes.
#include "tee/tdx_quote.h"
#include "tee/test_anchors.h"

#include <talvo/testing/vectors.h>

#include "sgx_pki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

using ::testing::HasSubstr;

dcap::Collateral collateral(const char* file) {
  auto c = dcap::collateral_from_json(testing::read_vector_text(file));
  EXPECT_TRUE(c) << c.error().chain_text();
  return c ? *c : dcap::Collateral{};
}

TEST(VerifyTdxQuote, AcceptsTheSampleQuoteWhileItsCollateralIsCurrent) {
  TALVO_REQUIRE_VECTORS();
  auto quote = testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto verified = verify_tdx_quote(quote, collateral("tdx/sample/quote_v4_collateral.json"), 1751328000);
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->tcb_status, dcap::TcbStatus::UpToDate);
  EXPECT_EQ(dcap::tcb_status_name(verified->tcb_status), "UpToDate");
  EXPECT_TRUE(verified->advisory_ids.empty());
  EXPECT_EQ(verified->report.report_data[0], 0x9a);
  EXPECT_FALSE(verified->report.debug());
}

TEST(VerifyTdxQuote, RefusesExpiredCollateral) {
  TALVO_REQUIRE_VECTORS();
  auto quote = testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto verified = verify_tdx_quote(quote, collateral("tdx/sample/quote_v4_collateral.json"), 1752969600);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the collateral expired at 2025-07-19T10:00:35Z (the PCK CRL)");
}

TEST(VerifyTdxQuote, RefusesTheOutdatedPlatform) {
  TALVO_REQUIRE_VECTORS();
  auto quote = testing::read_vector_file("tdx/sample/quote_v5_outdated.bin");
  auto verified = verify_tdx_quote(quote, collateral("tdx/sample/quote_v5_outdated_collateral.json"), 1772323200);
  ASSERT_FALSE(verified);
  // The verifier's chain of causes reaches the caller whole.
  EXPECT_EQ(verified.error().message(), "the quote's TCB");
  EXPECT_EQ(verified.error().chain_text(),
            "the quote's TCB: TCB evaluation: the platform's TCB is below every TCB level of the TCB info");
}

TEST(VerifyTdxQuote, PolicyAcceptsExactlyTheFourStatuses) {
  using dcap::TcbStatus;
  EXPECT_THAT(
      tdx_tcb_policy().accepted_statuses,
      ::testing::UnorderedElementsAre(TcbStatus::UpToDate, TcbStatus::SWHardeningNeeded, TcbStatus::ConfigurationNeeded,
                                      TcbStatus::ConfigurationAndSWHardeningNeeded));
  EXPECT_FALSE(tdx_tcb_policy().allow_debug);
  EXPECT_TRUE(tdx_tcb_policy().check_service_td);
}

// Synthetic evidence for what the real quotes cannot show.
class VerifyTdxQuoteSynthetic : public ::testing::Test {
 protected:
  Result<VerifiedTdQuote> verify() {
    auto bytes = dcap::testing::build_quote(quote, pki);
    auto collateral =
        dcap::testing::build_collateral(pki, dcap::testing::tcb_info_json(tcb), dcap::testing::qe_identity_json(qe));
    return test_anchors::verify_tdx_quote_with_root(bytes, collateral, pki.root.der(), dcap::testing::kSyntheticNow);
  }

  dcap::testing::SgxPki pki;
  dcap::testing::QuoteSpec quote;
  dcap::testing::TcbInfoSpec tcb;
  dcap::testing::QeIdentitySpec qe;
};

TEST_F(VerifyTdxQuoteSynthetic, AcceptsSwHardeningNeededWithItsAdvisories) {
  tcb.levels[0].status = "SWHardeningNeeded";
  tcb.levels[0].advisory_ids = {"INTEL-SA-00615"};
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error().chain_text();
  EXPECT_EQ(verified->tcb_status, dcap::TcbStatus::SWHardeningNeeded);
  EXPECT_THAT(verified->advisory_ids, ::testing::ElementsAre("INTEL-SA-00615"));
}

TEST_F(VerifyTdxQuoteSynthetic, RefusesOutOfDateEvenWithFreshCollateral) {
  tcb.levels[0].status = "OutOfDate";
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the TCB status OutOfDate is not accepted");
}

TEST_F(VerifyTdxQuoteSynthetic, RefusesAnSgxEnclaveQuote) {
  quote.version = 5;
  quote.body_type = dcap::BodyType::SgxEnclave;
  tcb.id = "SGX";
  qe.id = "QE";
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the quote does not come from a TDX VM");
}

TEST_F(VerifyTdxQuoteSynthetic, RefusesADebugTd) {
  quote.td.td_attributes[0] = 0x01;
  auto verified = verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the TDX VM runs in debug mode, where its host can read its memory");
}

TEST_F(VerifyTdxQuoteSynthetic, RefusesANonZeroServiceTdMeasurement) {
  quote.version = 5;
  quote.body_type = dcap::BodyType::TdReport15;
  quote.td.mr_service_td = dcap::Measurement{};
  EXPECT_TRUE(verify());
  (*quote.td.mr_service_td)[0] = 0xff;
  EXPECT_FALSE(verify());
}

}  // namespace
}  // namespace talvo::clientd
