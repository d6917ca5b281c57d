// The collateral fetcher against a local collateral service: answers handed back as they came,
// and the verifier's retrieval driven through it, the root CA CRL in both of its forms.
#include "tee/collateral_fetcher.h"
#include "tee/test_anchors.h"

#include "gateway/gateway.h"

#include "client_fixture.h"
#include "fake_pcs.h"
#include "sgx_pki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace dt = dcap::testing;

class CollateralFetcher : public http::testing::ClientFixture {
 protected:
  // Each call performs one GET through pccs_http_get, using the client built from
  // collateral_client_options(std::nullopt).
  Result<CollateralAnswer> get(std::string url) { return run(pccs_http_get(pccs_client, std::move(url))); }

  dt::FakePcs pcs;
  http::Client pccs_client = client(collateral_client_options(std::nullopt));
};

// Whatever the status, the answer comes back whole; the headers as the verifier reads them.
TEST_F(CollateralFetcher, HandsBackTheAnswerAsItCame) {
  pcs.answer("/doc", {404,
                      {{"TCB-Info-Issuer-Chain", "first"},
                       {"Content-Type", "text/html"},
                       {"TCB-Info-Issuer-Chain", "second"},
                       {"X-Shown", "tab\tand ~"},
                       {"X-Latin", "caf\xc3\xa9"},
                       {"X-Empty", ""}},
                      "<html>Not Found</html>"});
  auto answer = get(pcs.base_url() + "/doc");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  // A 404 still comes back as an answer; the status is left for the verifier to judge.
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), "<html>Not Found</html>");
  // Names are lower-cased. A repeated name keeps its last value ("second"). A tab and an empty
  // value pass through unchanged, and the header holding non-ASCII bytes is dropped.
  EXPECT_EQ(answer->headers.at("tcb-info-issuer-chain"), "second");
  EXPECT_EQ(answer->headers.at("content-type"), "text/html");
  EXPECT_EQ(answer->headers.at("x-shown"), "tab\tand ~");
  EXPECT_EQ(answer->headers.at("x-empty"), "");
  EXPECT_FALSE(answer->headers.contains("x-latin"));
}

TEST_F(CollateralFetcher, ABodyOfSeveralMegabytesComesWhole) {
  // 5 << 20 is 5,242,880 bytes, more than the attestation answer's 4194304-byte limit. The
  // differing last byte makes any truncation fail the comparison.
  std::string body(5 << 20, 'c');
  body.back() = 'd';
  pcs.answer("/big", {200, {}, body});
  auto answer = get(pcs.base_url() + "/big");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), body);
}

TEST_F(CollateralFetcher, AUrlThatIsNotAbsoluteSendsNothing) {
  auto answer = get("/tdx/certification/v4/qe/identity");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().chain_text(), StartsWith("error building request for url ("));
  // The relative URL fails while the request is being built, so the fake service records no
  // request at all.
  EXPECT_THAT(pcs.requests(), IsEmpty());
}

// A caching service serves the root CA CRL under its base URL; Intel's own service does not, and
// the CRL then comes from the trusted root's distribution point (here on the same local server).
TEST_F(CollateralFetcher, RetrievesTheRootCaCrlInEitherForm) {
  dt::PkiSpec spec;
  // This points the PKI's CRL distribution point at /root.crl on the same fake service. That URL
  // is what the fallback fetches.
  spec.root_crl_url = pcs.base_url() + "/root.crl";
  const dt::SgxPki pki(spec);
  const auto quote = dt::build_quote(dt::QuoteSpec{}, pki);
  const auto collateral = dt::build_collateral(pki, dt::tcb_info_json({}), dt::qe_identity_json({}));
  const auto root = pki.root.der();
  dt::serve_collateral(pcs, collateral);
  pcs.answer("/root.crl", {200, {}, std::string(collateral.root_ca_crl.begin(), collateral.root_ca_crl.end())});

  for (bool service_has_it : {true, false}) {
    SCOPED_TRACE(service_has_it ? "from the service" : "from the distribution point");
    // The second pass makes the service's own root CRL target answer 404, forcing the fallback.
    if (!service_has_it) pcs.answer(dt::kRootCrlTarget, {404, {}, "<html>Not Found</html>"});
    const auto asked_before = pcs.requests().size();
    auto fetched = run(fetch_collateral(pccs_client, pcs.base_url(), quote, root));
    ASSERT_TRUE(fetched) << fetched.error().chain_text();
    EXPECT_EQ(*fetched, collateral);
    EXPECT_TRUE(test_anchors::verify_tdx_quote_with_root(quote, *fetched, root, dt::kSyntheticNow));
    auto asked = pcs.requests();
    // Requests accumulate across both passes, so only those made after asked_before are compared.
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(asked_before));
    if (service_has_it) {
      // The fetcher asks in a fixed order: TCB info, QE identity, PCK CRL, then the root CRL. The
      // fallback adds one request to the distribution point.
      EXPECT_THAT(asked, ElementsAre(dt::kTcbTarget, dt::kQeTarget, dt::kPckCrlTarget, dt::kRootCrlTarget));
    } else {
      EXPECT_THAT(asked,
                  ElementsAre(dt::kTcbTarget, dt::kQeTarget, dt::kPckCrlTarget, dt::kRootCrlTarget, "/root.crl"));
    }
  }
}

TEST_F(CollateralFetcher, AServiceThatCannotBeReachedFailsTheRetrieval) {
  const dt::SgxPki pki;
  const std::string base = "http://127.0.0.1:" + std::to_string(http::testing::closed_port());
  auto fetched = run(fetch_collateral(pccs_client, base, dt::build_quote(dt::QuoteSpec{}, pki), pki.root.der()));
  ASSERT_FALSE(fetched);
  // The error names the step that failed and its full URL first, then the client's sending error.
  EXPECT_THAT(fetched.error().chain_text(), StartsWith("fetching the TCB info from " + base + dt::kTcbTarget +
                                                       ": error sending request for url (" + base));
}

}  // namespace
}  // namespace talvo::clientd
