// The TDX branch of the attestation check: the quote text, the collateral cache and its retrieval
// through the local collateral service, with synthetic evidence of the verifier's test PKI and
// with the real sample quote under the built-in Intel root.
#include "check_fixtures.h"

#include "tee/summary.h"

#include <talvo/dcap/collateral.h>
#include <talvo/testing/vectors.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace talvo::clientd {
namespace {

using namespace tee_testing;
using ::testing::StartsWith;
using Kind = Attestation::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kTdxFetch = "could not fetch the gateway's attestation: ";
const std::string kTdxInvalid = "the gateway's enclave attestation is invalid: ";

Bytes random_bytes(std::size_t count) {
  std::mt19937 engine(20260301);
  Bytes out(count);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(engine());
  return out;
}

class TdxCheck : public CheckFixture {
 protected:
  std::size_t collateral_requests() const { return pcs.requests().size(); }
  std::optional<std::chrono::steady_clock::time_point> cached_at() const {
    auto cached = gateway->pccs.cache.get();
    return cached ? std::optional(cached->fetched_at) : std::nullopt;
  }
};

TEST_F(TdxCheck, AnAcceptedTdxVmIsPinnedAndItsCollateralCached) {
  answer_tdx();
  auto outcome = check();
  ASSERT_TRUE(outcome) << refusal(outcome);
  ASSERT_EQ(outcome->kind(), Kind::Tdx);
  EXPECT_EQ(outcome->tdx()->pin, tls_pin);
  EXPECT_EQ(outcome->tdx()->tcb_status, "UpToDate");
  EXPECT_EQ(current_endpoint(*gateway).url, tee_url());
  EXPECT_EQ(probe_current_endpoint(), "pinned");
  EXPECT_TRUE(gateway->tee_seen.load());
  EXPECT_EQ(summary.get(), attestation_summary(*outcome));
  EXPECT_EQ(collateral_requests(), 4u);
  EXPECT_EQ(cached_at(), monotonic_clock);
}

// The cached entry is tried while it is younger than six hours by the monotonic clock, and an
// entry stamped later than now (a clock that went back) counts as fresh.
TEST_F(TdxCheck, CachedCollateralIsReusedUntilItIsSixHoursOld) {
  answer_tdx();
  ASSERT_TRUE(check());
  const auto fetched = monotonic_clock;
  struct Case {
    std::chrono::steady_clock::duration age;
    std::size_t requests;  // of the collateral service, in all
  };
  const Case cases[] = {{-seconds(1), 4}, {milliseconds(21'599'900), 4}, {seconds(21'600), 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.age).count());
    monotonic_clock = fetched + c.age;
    auto outcome = check();
    ASSERT_TRUE(outcome) << refusal(outcome);
    EXPECT_EQ(collateral_requests(), c.requests);
  }
  EXPECT_EQ(cached_at(), fetched + seconds(21'600));
}

// Cached collateral that no longer verifies costs one retrieval in the same run; when the service
// then fails, the run fails to fetch although the cached copy had failed too.
TEST_F(TdxCheck, CachedCollateralThatNoLongerVerifiesIsFetchedOnce) {
  answer_tdx();
  const CachedCollateral unusable{dcap::Collateral{}, monotonic_clock};
  gateway->pccs.cache.set(unusable);
  auto outcome = check();
  ASSERT_TRUE(outcome) << refusal(outcome);
  EXPECT_EQ(collateral_requests(), 4u);
  EXPECT_NE(gateway->pccs.cache.get()->collateral, dcap::Collateral{});

  gateway->pccs.cache.set(unusable);
  pcs.answer(dcap::testing::kTcbTarget, {503, {}, ""});
  EXPECT_EQ(refusal(check()), kTdxFetch + "fetching Intel's collateral from " + pcs.base_url() + ": the TCB info at " +
                                  pcs.base_url() + dcap::testing::kTcbTarget + " answered with status 503");
  EXPECT_EQ(collateral_requests(), 5u);
  EXPECT_EQ(gateway->pccs.cache.get()->collateral, dcap::Collateral{});
}

// The policy judges the fresh collateral's verdict: OutOfDate is refused (and nothing is cached),
// SWHardeningNeeded accepted and shown with its advisories.
TEST_F(TdxCheck, TheTcbPolicyDecidesOnFreshCollateral) {
  tdx.tcb.levels[0].status = "OutOfDate";
  answer_tdx();
  EXPECT_EQ(refusal(check()), kTdxInvalid + "the TCB status OutOfDate is not accepted");
  EXPECT_FALSE(cached_at());
  expect_no_tee();

  tdx.tcb.levels[0].status = "SWHardeningNeeded";
  tdx.tcb.levels[0].advisory_ids = {"INTEL-SA-00615", "INTEL-SA-00828"};
  answer_tdx();
  auto outcome = check();
  ASSERT_TRUE(outcome) << refusal(outcome);
  EXPECT_EQ(outcome->tdx()->tcb_status, "SWHardeningNeeded");
  ASSERT_TRUE(summary.get());
  EXPECT_EQ((*summary.get())["advisory_ids"], Json::array({"INTEL-SA-00615", "INTEL-SA-00828"}));
}

TEST_F(TdxCheck, TheQuoteMustBeHexOfAWellFormedQuote) {
  struct Case {
    const char* name;
    Json quote;  // null: no "quote" member
    std::string refusal;
  };
  const Case cases[] = {
      {"blanks around 0aBc", "  0aBc  ", kTdxInvalid + "the quote is malformed: "},
      {"empty", "", kTdxInvalid + "the quote is malformed: "},
      {"5,000 random bytes", hex(random_bytes(5000)), kTdxInvalid + "the quote is malformed: "},
      {"1.5 MiB", std::string(3 << 20, '0'), kTdxInvalid + "the quote is malformed: the quote is larger than 64 KiB"},
      {"three digits", "abc", kTdxInvalid + "the attestation has no quote"},
      {"two letters z", "zz", kTdxInvalid + "the attestation has no quote"},
      {"a number", 5, kTdxInvalid + "the attestation has no quote"},
      {"absent", nullptr, kTdxInvalid + "the attestation has no quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = tdx.answer();
    if (c.quote.is_null()) {
      answer.erase("quote");
    } else {
      answer["quote"] = c.quote;
    }
    local_gateway.answer(Reply{200, answer.dump()});
    EXPECT_THAT(refusal(check()), StartsWith(c.refusal));
  }
  EXPECT_EQ(collateral_requests(), 0u);
}

// The real sample quote with its collateral at its time, under the built-in Intel root: it
// verifies, its collateral is cached, and it fails only where it binds another daemon's nonce. Once
// the collateral has expired, the cached copy fails, a fresh one is fetched and fails the same way.
TEST_F(TdxCheck, TheRealSampleQuoteVerifiesUnderTheBuiltInRoot) {
  TALVO_REQUIRE_VECTORS();
  auto collateral =
      dcap::collateral_from_json(::talvo::testing::read_vector_text("tdx/sample/quote_v4_collateral.json"));
  ASSERT_TRUE(collateral);
  dcap::testing::serve_collateral(pcs, *collateral);
  Json answer = tdx.answer();
  answer["quote"] = hex(::talvo::testing::read_vector_file("tdx/sample/quote_v4.bin"));
  local_gateway.answer(Reply{200, answer.dump()});
  auto seams = test_anchors::daemon_seams();
  seams.monotonic_clock = [this] { return monotonic_clock; };
  auto at = [](std::int64_t unix) { return std::chrono::system_clock::time_point(seconds(unix)); };

  seams.wall_clock = [&] { return at(1751328000); };  // 2025-07-01
  auto outcome = run(test_anchors::run_attestation_check_with(*gateway, config, summary, seams));
  EXPECT_THAT(refusal(outcome), StartsWith(kTdxInvalid + "the quote does not bind this daemon's nonce"));
  EXPECT_EQ(collateral_requests(), 4u);
  EXPECT_EQ(gateway->pccs.cache.get()->collateral, *collateral);

  seams.wall_clock = [&] { return at(1752969600); };  // 2025-07-20
  outcome = run(test_anchors::run_attestation_check_with(*gateway, config, summary, seams));
  EXPECT_EQ(refusal(outcome), kTdxInvalid + "the collateral expired at 2025-07-19T10:00:35Z (the PCK CRL)");
  EXPECT_EQ(collateral_requests(), 8u);
  expect_no_tee();
}

}  // namespace
}  // namespace talvo::clientd
