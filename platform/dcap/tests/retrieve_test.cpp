// Collateral retrieval against a fake collateral service on 127.0.0.1, and through fetches that
// answer inline or later.
#include <talvo/dcap/hex.h>
#include <talvo/dcap/intel_root.h>
#include <talvo/dcap/retrieve.h>
#include <talvo/dcap/verify.h>
#include <talvo/testing/vectors.h>

#include "fake_pcs.h"
#include "sgx_pki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace talvo::dcap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::kPckCrlTarget;
using testing::kQeTarget;
using testing::kRootCrlTarget;
using testing::kTcbTarget;

// Skips when the vectors are absent. Otherwise it serves the sample collateral from the fake
// service at the paths the retrieval asks for.
class RetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::talvo::testing::vectors_dir()) GTEST_SKIP() << "the real attestation evidence is not beside this checkout";
    quote_ = ::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin");
    auto c = collateral_from_json(::talvo::testing::read_vector_text("tdx/sample/quote_v4_collateral.json"));
    ASSERT_TRUE(c);
    sample_ = *c;
    testing::serve_collateral(pcs_, sample_);
  }

  // With blocking_fetch, the done callback is expected to run before retrieve_collateral returns.
  // If it does not, the test fails and an "unfinished" error is returned.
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
  ASSERT_TRUE(collateral) << collateral.error().chain_text();
  // The four documents are requested one at a time in this fixed order.
  EXPECT_THAT(pcs_.requests(), ElementsAre(kTcbTarget, kQeTarget, kPckCrlTarget, kRootCrlTarget));
  // Decoded headers and the extracted bodies are byte for byte what was signed.
  EXPECT_EQ(*collateral, sample_);
  TcbPolicy policy;
  policy.accepted_statuses = {TcbStatus::UpToDate};
  // Accepting only UpToDate means this passes only if the retrieved sample's combined status is
  // UpToDate at that time.
  auto verified = verify_quote(quote_, *collateral, intel_sgx_root_ca_der(), 1751328000, policy);
  EXPECT_TRUE(verified) << verified.error().chain_text();
}

TEST_F(RetrievalTest, A404FailsTheRetrievalAndStopsIt) {
  // A 404 for the second document must stop the retrieval.
  pcs_.answer(kQeTarget, {404, {}, "<html>Not Found</html>"});
  auto collateral = retrieve(pcs_.base_url());
  ASSERT_FALSE(collateral);
  EXPECT_EQ(collateral.error().chain_text(),
            "the QE identity at " + pcs_.base_url() + kQeTarget + " answered with status 404");
  // The PCK CRL and root CA CRL are never requested after the failure.
  EXPECT_THAT(pcs_.requests(), ElementsAre(kTcbTarget, kQeTarget));
}

TEST_F(RetrievalTest, AnswerWithoutItsIssuerChainFails) {
  // A correct CRL body without its issuer-chain header is still refused.
  pcs_.answer(kPckCrlTarget, {200, {}, std::string(sample_.pck_crl.begin(), sample_.pck_crl.end())});
  auto collateral = retrieve(pcs_.base_url());
  ASSERT_FALSE(collateral);
  EXPECT_THAT(collateral.error().chain_text(), HasSubstr("came without the sgx-pck-crl-issuer-chain header"));
}

TEST_F(RetrievalTest, BodyThatIsNotTheSignedDocumentFails) {
  pcs_.answer(kTcbTarget, {200, {{"TCB-Info-Issuer-Chain", "x"}}, "{\"signature\":\"00\"}"});
  auto collateral = retrieve(pcs_.base_url());
  ASSERT_FALSE(collateral);
  EXPECT_THAT(collateral.error().chain_text(), HasSubstr("the answer has no \"tcbInfo\" object"));
}

// The retrieval only moves on when the fetch answers: a fetch that answers later, as an event
// loop would, sees one request at a time.
TEST_F(RetrievalTest, WaitsForEachDeferredAnswer) {
  std::deque<std::pair<std::string, FetchDone>> pending;
  std::optional<Result<Collateral>> result;
  retrieve_collateral(
      pcs_.base_url(), quote_,
      [&](const std::string& url, FetchDone done) { pending.emplace_back(url, std::move(done)); },
      [&](Result<Collateral> r) { result = std::move(r); });
  // Each deferred fetch is answered by hand. Exactly one request is pending at a time, and the
  // result appears only after the fourth answer.
  for (int answered = 0; answered < 4; ++answered) {
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_FALSE(result);
    auto [url, done] = std::move(pending.front());
    pending.pop_front();
    done(testing::blocking_get(url));
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().chain_text();
}

TEST_F(RetrievalTest, FetchErrorEndsTheRetrieval) {
  std::optional<Result<Collateral>> result;
  retrieve_collateral(
      "https://pcs.invalid", quote_, [](const std::string&, FetchDone done) { done(fail("could not resolve host")); },
      [&](Result<Collateral> r) { result = std::move(r); });
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().chain_text(),
            std::string("fetching the TCB info from https://pcs.invalid") + kTcbTarget + ": could not resolve host");
}

// Intel's own service has no root CA CRL under its base URL: the CRL then comes from the
// distribution point that Intel's root certificate names, here served by the local service.
TEST_F(RetrievalTest, RootCaCrlFromIntelsRootDistributionPointWhenTheServiceHasNone) {
  constexpr std::string_view kIntelCrlHost = "https://certificates.trustedservices.intel.com";
  pcs_.answer(kRootCrlTarget, {404, {}, "<html>Not Found</html>"});
  pcs_.answer("/IntelSGXRootCA.der", {200, {}, std::string(sample_.root_ca_crl.begin(), sample_.root_ca_crl.end())});
  std::vector<std::string> asked;
  // Records every URL asked and rewrites those on Intel's certificate host onto the fake service,
  // so the distribution point is served locally.
  Fetch local = [&](const std::string& url, FetchDone done) {
    asked.push_back(url);
    std::string target = url.starts_with(kIntelCrlHost) ? pcs_.base_url() + url.substr(kIntelCrlHost.size()) : url;
    done(testing::blocking_get(target));
  };
  std::optional<Result<Collateral>> result;
  retrieve_collateral(pcs_.base_url(), quote_, local, [&](Result<Collateral> r) { result = std::move(r); });
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().chain_text();
  EXPECT_EQ(**result, sample_);
  // The last URL asked is the distribution point as named, before the rewrite.
  EXPECT_EQ(asked.back(), "https://certificates.trustedservices.intel.com/IntelSGXRootCA.der");
  EXPECT_THAT(pcs_.requests(),
              ElementsAre(kTcbTarget, kQeTarget, kPckCrlTarget, kRootCrlTarget, "/IntelSGXRootCA.der"));

  // When the distribution point fails too, both answers are in the error.
  pcs_.answer("/IntelSGXRootCA.der", {503, {}, ""});
  // Same retrieval again, now with the distribution point answering 503.
  result.reset();
  retrieve_collateral(pcs_.base_url(), quote_, local, [&](Result<Collateral> r) { result = std::move(r); });
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().chain_text(),
            "the root CA CRL at " + pcs_.base_url() + kRootCrlTarget +
                " answered with status 404, and its CRL distribution point failed: the root CA CRL at "
                "https://certificates.trustedservices.intel.com/IntelSGXRootCA.der answered with status 503");
}

// The same with a test PKI: the distribution point is the trust anchor's own, and a root that
// names none leaves the service's answer as the failure.
TEST(RetrievalSynthetic, RootCaCrlFromTheTrustedRootsDistributionPoint) {
  testing::FakePcs pcs;
  testing::PkiSpec with_point;
  // One spec names a CRL URL on the fake service; the default spec names none.
  with_point.root_crl_url = pcs.base_url() + "/root.crl";
  for (const auto& spec : {with_point, testing::PkiSpec{}}) {
    testing::SgxPki pki(spec);
    auto quote = testing::build_quote(testing::QuoteSpec{}, pki);
    auto collateral = testing::build_collateral(pki, testing::tcb_info_json({}), testing::qe_identity_json({}));
    testing::serve_collateral(pcs, collateral);
    pcs.answer(kRootCrlTarget, {404, {}, ""});
    pcs.answer("/root.crl", {200, {}, std::string(collateral.root_ca_crl.begin(), collateral.root_ca_crl.end())});
    std::optional<Result<Collateral>> result;
    retrieve_collateral(
        pcs.base_url(), quote, testing::blocking_fetch(), [&](Result<Collateral> r) { result = std::move(r); },
        pki.root.der());
    ASSERT_TRUE(result);
    if (spec.root_crl_url) {
      ASSERT_TRUE(*result) << result->error().chain_text();
      EXPECT_EQ(**result, collateral);
      auto verified =
          verify_quote(quote, **result, pki.root.der(), testing::kSyntheticNow, testing::accept_every_status());
      EXPECT_TRUE(verified) << verified.error().chain_text();
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().chain_text(),
                "the root CA CRL at " + pcs.base_url() + kRootCrlTarget + " answered with status 404");
    }
  }
}

TEST(RetrievalQuote, MalformedQuoteFailsBeforeAnyFetch) {
  bool fetched = false;
  std::optional<Result<Collateral>> result;
  // Ten zero bytes are too short for any quote header.
  std::vector<std::uint8_t> junk(10, 0);
  retrieve_collateral(
      "https://pcs.example", junk, [&](const std::string&, FetchDone) { fetched = true; },
      [&](Result<Collateral> r) { result = std::move(r); });
  // The quote is decoded before any fetch, so a malformed one never reaches the fetch.
  EXPECT_FALSE(fetched);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().chain_text(), HasSubstr("the quote is malformed: truncated quote"));
}

TEST(UrlDecode, DecodesPercentEscapesOnly) {
  // Escapes decode in either hex case, %2B and %2f, while a bare '+' stays a plus rather than a
  // space.
  EXPECT_EQ(*url_decode("-----BEGIN%20CERTIFICATE-----%0AMII%2B%2f+x"), "-----BEGIN CERTIFICATE-----\nMII+/+x");
  // An escape cut short, or one with non-hex digits, fails the whole decode.
  EXPECT_FALSE(url_decode("abc%2"));
  EXPECT_FALSE(url_decode("abc%"));
  EXPECT_FALSE(url_decode("%zz"));
}

}  // namespace
}  // namespace talvo::dcap
