// TDX acceptance on synthetic quotes from the verifier's test PKI that carry this daemon's report
// data, and on the real quotes with their collateral at its time; the quote's hex form.
#include "tee/tdx_acceptance.h"

#include <talvo/testing/vectors.h>

#include "tee_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace talvo::clientd {
namespace {

using namespace tee_testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class TdxAnswer : public ::testing::Test {
 protected:
  Result<TdxAttestation> accept(const Json& answer) {
    auto verified = evidence.verify();
    EXPECT_TRUE(verified) << verified.error().chain_text();
    if (!verified) return fail("the synthetic quote does not verify");
    return accept_tdx_attestation(answer, *verified, kNonce, config);
  }
  Result<TdxAttestation> accept() { return accept(evidence.answer()); }

  Config config = test_config();
  TdxEvidence evidence{config};
};

TEST_F(TdxAnswer, AcceptsWithEveryField) {
  auto accepted = accept();
  ASSERT_TRUE(accepted) << accepted.error().chain_text();
  EXPECT_EQ(accepted->tls_url, kTlsUrl);
  EXPECT_EQ(accepted->pin, kTlsPin);
  EXPECT_EQ(accepted->compose_hash, hex(kComposeHash));
  EXPECT_EQ(accepted->os_image, hex(evidence.os_image()));
  EXPECT_EQ(accepted->tcb_status, "UpToDate");
  EXPECT_TRUE(accepted->advisory_ids.empty());
  EXPECT_EQ(accepted->validator, kValidator);
}

TEST_F(TdxAnswer, SwHardeningNeededIsAcceptedWithItsAdvisories) {
  evidence.tcb.levels[0].status = "SWHardeningNeeded";
  evidence.tcb.levels[0].advisory_ids = {"INTEL-SA-00615", "INTEL-SA-00657"};
  auto accepted = accept();
  ASSERT_TRUE(accepted) << accepted.error().chain_text();
  EXPECT_EQ(accepted->tcb_status, "SWHardeningNeeded");
  EXPECT_THAT(accepted->advisory_ids, ElementsAre("INTEL-SA-00615", "INTEL-SA-00657"));
}

TEST_F(TdxAnswer, OutOfDateIsRefusedEvenWithFreshCollateral) {
  evidence.tcb.levels[0].status = "OutOfDate";
  auto verified = evidence.verify();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain_text(), "the TCB status OutOfDate is not accepted");
}

// The acceptance does not rely on the verifier for the DEBUG bit.
TEST_F(TdxAnswer, ADebugReportIsRefusedFirst) {
  auto verified = evidence.verify();
  ASSERT_TRUE(verified);
  verified->report.td_attributes[0] |= 0x01;
  auto refused = accept_tdx_attestation(Json::object(), *verified, kNonce, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "the TDX VM runs in debug mode, where its host can read its memory");
}

TEST_F(TdxAnswer, PinnedAppAndImageAreAccepted) {
  config.tee_compose_hash = {kComposeHash};
  config.tee_os_image = {Hash32{}, evidence.os_image()};
  config.require_tee = true;
  auto accepted = accept();
  EXPECT_TRUE(accepted) << accepted.error().chain_text();
}

// With only Nitro pins, a TDX gateway gets through its quote, binding, event log and measurements
// before the pins refuse it.
TEST_F(TdxAnswer, RequireTeeWithOnlyNitroPinsRefusesAtThePins) {
  config.require_tee = true;
  config.tee_pcr0 = {protocol::Hash48{}};
  auto refused = accept();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "require_tee is set, but tee_compose_hash and tee_os_image pin no Intel TDX app to accept");
  // The same answer with a broken event log fails earlier, at the log.
  Json answer = evidence.answer();
  answer["event_log"] = "[]";
  EXPECT_EQ(accept(answer).error().chain_text(), "the event log does not replay to the quote's RTMR3");
}

TEST_F(TdxAnswer, TlsKeyHashMayHaveWhiteSpaceButNoPrefix) {
  Json answer = evidence.answer();
  answer["tls_spki_sha256"] = " \t" + hex(kTlsPin) + "\n";
  EXPECT_TRUE(accept(answer));
  std::string upper = hex(kTlsPin);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  answer["tls_spki_sha256"] = upper;
  EXPECT_TRUE(accept(answer));
  answer["tls_spki_sha256"] = "0x" + hex(kTlsPin);
  EXPECT_EQ(accept(answer).error().chain_text(), "tls_spki_sha256 must be 32 bytes of hex");
}

// The real quotes verify with their collateral at its time; as evidence of this daemon's gateway
// they are refused, since their report data binds someone else's nonce and key.
TEST(TdxRealQuote, VerifiesAtItsTimeAndBindsNoDeploymentOfOurs) {
  TALVO_REQUIRE_VECTORS();
  auto quote = ::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral =
      dcap::collateral_from_json(::talvo::testing::read_vector_text("tdx/sample/quote_v4_collateral.json"));
  ASSERT_TRUE(collateral) << collateral.error().chain_text();
  // The earliest expiry, the PCK CRL's nextUpdate 2025-07-19T10:00:35Z, still verifies; one
  // second later does not.
  for (std::uint64_t now : {1751328000u, 1752919235u}) {
    auto verified = verify_tdx_quote(quote, *collateral, now);
    ASSERT_TRUE(verified) << now << ": " << verified.error().chain_text();
    EXPECT_EQ(hex(verified->report.report_data).substr(0, 8), "9a9d48e7");
    Config config = test_config();
    Json answer = TdxEvidence(config).answer();
    answer["quote"] = hex(quote);
    auto refused = accept_tdx_attestation(answer, *verified, kNonce, config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(),
              "the quote does not bind this daemon's nonce, the advertised TLS key and its deployment (chain 8453, "
              "vault 0x1111111111111111111111111111111111111111)");
  }
  auto expired = verify_tdx_quote(quote, *collateral, 1752919236);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().chain_text(), "the collateral expired at 2025-07-19T10:00:35Z (the PCK CRL)");
}

// Bytes that are no quote get a clear refusal from the decoder, whatever they hold.
TEST(TdxBadQuote, RandomBytesAreMalformed) {
  std::mt19937 random(13);
  dcap::Collateral collateral;
  for (std::size_t size : {0u, 1u, 47u, 600u, 5006u, 65536u}) {
    std::vector<std::uint8_t> junk(size);
    for (auto& b : junk) b = static_cast<std::uint8_t>(random());
    auto refused = verify_tdx_quote(junk, collateral, 1751328000);
    ASSERT_FALSE(refused) << size;
    EXPECT_THAT(refused.error().chain_text(), StartsWith("the quote is malformed: ")) << size;
  }
  std::vector<std::uint8_t> huge(1 << 20, 0x04);
  EXPECT_EQ(verify_tdx_quote(huge, collateral, 1751328000).error().chain_text(),
            "the quote is malformed: the quote is larger than 64 KiB");
}

TEST(DecodeQuoteHex, TrimsThenReadsPairsOfEitherCase) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(decode_quote_hex("  0aBc  "), (Bytes{0x0a, 0xbc}));
  EXPECT_EQ(decode_quote_hex("\u2003\n0aBc\u00a0"), (Bytes{0x0a, 0xbc}));
  EXPECT_EQ(decode_quote_hex(""), Bytes{});
  EXPECT_EQ(decode_quote_hex("   "), Bytes{});
  EXPECT_EQ(decode_quote_hex(std::nullopt), std::nullopt);
  EXPECT_EQ(decode_quote_hex("abc"), std::nullopt);
  EXPECT_EQ(decode_quote_hex("zz"), std::nullopt);
  EXPECT_EQ(decode_quote_hex("0a bc"), std::nullopt);
  EXPECT_EQ(decode_quote_hex("0x0abc"), std::nullopt);
}

}  // namespace
}  // namespace talvo::clientd
