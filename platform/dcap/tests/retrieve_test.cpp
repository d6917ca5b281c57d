// Collateral retrieval against a fake collateral service on 127.0.0.1, and through fetches that
// answer inline or later.
#include <talvo/dcap/hex.h>
#include <talvo/dcap/intel_root.h>
#include <talvo/dcap/retrieve.h>
#include <talvo/dcap/verify.h>
#include <talvo/testing/vectors.h>

#include "fake_pcs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace talvo::dcap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kTcbTarget = "/tdx/certification/v4/tcb?fmspc=B0C06F000000";
constexpr const char* kQeTarget = "/tdx/certification/v4/qe/identity";
constexpr const char* kPckCrlTarget = "/sgx/certification/v4/pckcrl?ca=platform&encoding=der";
constexpr const char* kRootCrlTarget = "/sgx/certification/v4/rootcacrl";

// Serves the sample collateral the way the service does: signed bodies as JSON objects,
// issuer chains URL-encoded in headers, the PCK CRL as DER and the root CA CRL as hex text.
class RetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::talvo::testing::vectors_dir()) GTEST_SKIP() << "the real attestation evidence is not beside this checkout";
    quote_ = ::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
    auto c = collateral_from_json(::talvo::testing::read_vector_text("tdx/sample/quote_v4_collateral.json"));
    ASSERT_TRUE(c);
    sample_ = *c;
    pcs_.answer(kTcbTarget, {200,
                             {{"TCB-Info-Issuer-Chain", testing::url_encode(sample_.tcb_info_issuer_chain)},
                              {"Content-Type", "application/json"}},
                             "{\"tcbInfo\":" + sample_.tcb_info + ",\"signature\":\"" + encode_hex(sample_.tcb_info_signature) + "\"}"});
    pcs_.answer(kQeTarget, {200,
                            {{"SGX-Enclave-Identity-Issuer-Chain", testing::url_encode(sample_.qe_identity_issuer_chain)}},
                            "{\"enclaveIdentity\":" + sample_.qe_identity + ",\"signature\":\"" +
                                encode_hex(sample_.qe_identity_signature) + "\"}"});
    pcs_.answer(kPckCrlTarget, {200,
                                {{"SGX-PCK-CRL-Issuer-Chain", testing::url_encode(sample_.pck_crl_issuer_chain)}},
                                std::string(sample_.pck_crl.begin(), sample_.pck_crl.end())});
    pcs_.answer(kRootCrlTarget, {200, {}, encode_hex(sample_.root_ca_crl)});
  }

  Result<Collateral> retrieve(const std::string& base) {
    std::optional<Result<Collateral>> result;
    retrieve_collateral(base, quote_, testing::blocking_fetch(), [&](Result<Collateral> r) { result = std::move(r); });
    EXPECT_TRUE(result) << "the retrieval did not finish";
    return result ? std::move(*result) : fail("unfinished");
  }

  testing::FakePcs pcs_;
  std::vector<std::uint8_t> quote_;
  Collateral sample_;
};

TEST_F(RetrievalTest, FetchesTheFourDocumentsAtTheirPaths) {
  auto collateral = retrieve(pcs_.base_url() + "/");
  ASSERT_TRUE(collateral) << collateral.error().message();
  EXPECT_THAT(pcs_.requests(), ElementsAre(kTcbTarget, kQeTarget, kPckCrlTarget, kRootCrlTarget));
  // Decoded headers and the extracted bodies are byte for byte what was signed.
  EXPECT_EQ(*collateral, sample_);
  TcbPolicy policy;
  policy.accepted_statuses = {TcbStatus::UpToDate};
  auto verified = verify_quote(quote_, *collateral, intel_sgx_root_ca_der(), 1751328000, policy);
  EXPECT_TRUE(verified) << verified.error().message();
}

TEST_F(RetrievalTest, A404FailsTheRetrievalAndStopsIt) {
  pcs_.answer(kQeTarget, {404, {}, "<html>Not Found</html>"});
  auto collateral = retrieve(pcs_.base_url());
  ASSERT_FALSE(collateral);
  EXPECT_EQ(collateral.error().message(),
            "the QE identity at " + pcs_.base_url() + kQeTarget + " answered with status 404");
  EXPECT_THAT(pcs_.requests(), ElementsAre(kTcbTarget, kQeTarget));
}

TEST_F(RetrievalTest, AnswerWithoutItsIssuerChainFails) {
  pcs_.answer(kPckCrlTarget, {200, {}, std::string(sample_.pck_crl.begin(), sample_.pck_crl.end())});
  auto collateral = retrieve(pcs_.base_url());
  ASSERT_FALSE(collateral);
  EXPECT_THAT(collateral.error().message(), HasSubstr("came without the sgx-pck-crl-issuer-chain header"));
}

TEST_F(RetrievalTest, BodyThatIsNotTheSignedDocumentFails) {
  pcs_.answer(kTcbTarget, {200, {{"TCB-Info-Issuer-Chain", "x"}}, "{\"signature\":\"00\"}"});
  auto collateral = retrieve(pcs_.base_url());
  ASSERT_FALSE(collateral);
  EXPECT_THAT(collateral.error().message(), HasSubstr("the answer has no \"tcbInfo\" object"));
}

// The retrieval only moves on when the fetch answers: a fetch that answers later, as an event
// loop would, sees one request at a time.
TEST_F(RetrievalTest, WaitsForEachDeferredAnswer) {
  std::deque<std::pair<std::string, FetchDone>> pending;
  std::optional<Result<Collateral>> result;
  retrieve_collateral(
      pcs_.base_url(), quote_, [&](const std::string& url, FetchDone done) { pending.emplace_back(url, std::move(done)); },
      [&](Result<Collateral> r) { result = std::move(r); });
  for (int answered = 0; answered < 4; ++answered) {
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_FALSE(result);
    auto [url, done] = std::move(pending.front());
    pending.pop_front();
    done(testing::blocking_get(url));
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().message();
}

TEST_F(RetrievalTest, FetchErrorEndsTheRetrieval) {
  std::optional<Result<Collateral>> result;
  retrieve_collateral(
      "https://pcs.invalid", quote_, [](const std::string&, FetchDone done) { done(fail("could not resolve host")); },
      [&](Result<Collateral> r) { result = std::move(r); });
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(),
            std::string("fetching the TCB info from https://pcs.invalid") + kTcbTarget + ": could not resolve host");
}

TEST(RetrievalQuote, MalformedQuoteFailsBeforeAnyFetch) {
  bool fetched = false;
  std::optional<Result<Collateral>> result;
  std::vector<std::uint8_t> junk(10, 0);
  retrieve_collateral("https://pcs.example", junk, [&](const std::string&, FetchDone) { fetched = true; },
                      [&](Result<Collateral> r) { result = std::move(r); });
  EXPECT_FALSE(fetched);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().message(), HasSubstr("the quote is malformed: truncated quote"));
}

TEST(UrlDecode, DecodesPercentEscapesOnly) {
  EXPECT_EQ(*url_decode("-----BEGIN%20CERTIFICATE-----%0AMII%2B%2f+x"), "-----BEGIN CERTIFICATE-----\nMII+/+x");
  EXPECT_FALSE(url_decode("abc%2"));
  EXPECT_FALSE(url_decode("abc%"));
  EXPECT_FALSE(url_decode("%zz"));
}

}  // namespace
}  // namespace talvo::dcap
