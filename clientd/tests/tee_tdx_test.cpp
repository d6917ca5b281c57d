// verify_tdx_quote with the daemon's fixed policy on the real quotes.
#include "tee.h"

#include <talvo/testing/vectors.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

using ::testing::HasSubstr;

dcap::Collateral collateral(const char* file) {
  auto c = dcap::collateral_from_json(testing::read_vector_text(file));
  EXPECT_TRUE(c) << c.error().message();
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
  EXPECT_THAT(verified.error().message(), HasSubstr("the collateral expired"));
}

TEST(VerifyTdxQuote, RefusesTheOutdatedPlatform) {
  TALVO_REQUIRE_VECTORS();
  auto quote = testing::read_vector_file("tdx/sample/quote_v5_outdated.bin");
  auto verified = verify_tdx_quote(quote, collateral("tdx/sample/quote_v5_outdated_collateral.json"), 1772323200);
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().message(), HasSubstr("TCB"));
}

TEST(VerifyTdxQuote, PolicyAcceptsExactlyTheFourStatuses) {
  using dcap::TcbStatus;
  EXPECT_THAT(tdx_tcb_policy().accepted_statuses,
              ::testing::UnorderedElementsAre(TcbStatus::UpToDate, TcbStatus::SWHardeningNeeded,
                                              TcbStatus::ConfigurationNeeded,
                                              TcbStatus::ConfigurationAndSWHardeningNeeded));
  EXPECT_FALSE(tdx_tcb_policy().allow_debug);
  EXPECT_TRUE(tdx_tcb_policy().check_service_td);
}

}  // namespace
}  // namespace talvo::clientd
