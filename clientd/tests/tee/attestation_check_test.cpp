// The attestation check against a local gateway, a local collateral service and the TEE's own
// TLS endpoint: what each answer makes of the outcome, the endpoint, tee_seen and the summary.
#include "check_fixtures.h"

#include "tee/summary.h"

#include <talvo/testing/vectors.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

using namespace tee_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = Attestation::Kind;

// A refusal starts with kFetch when no usable answer came back, and with kInvalid when an answer
// was read but rejected.
const std::string kFetch = "could not fetch the gateway's attestation: ";
const std::string kInvalid = "the gateway's enclave attestation is invalid: ";

class AttestationCheck : public CheckFixture {};

TEST_F(AttestationCheck, AsksTheConfiguredGatewayWithAFreshNonceEachRun) {
  // A 501 answer still makes the check succeed (see below), so both runs complete and only the
  // recorded targets are examined.
  local_gateway.answer(Reply{501, "{}"});
  ASSERT_TRUE(check());
  ASSERT_TRUE(check());
  auto targets = local_gateway.targets();
  ASSERT_EQ(targets.size(), 2u);
  // 32 bytes in lower-case hex (GoogleTest's regular expressions on Windows know no `{n}`).
  const std::string prefix = "/v1/attestation?nonce=";
  ASSERT_THAT(targets[0], StartsWith(prefix));
  const std::string nonce = targets[0].substr(prefix.size());
  EXPECT_EQ(nonce.size(), 64u) << nonce;
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  // Differing targets show that the second run sent a new nonce rather than reusing the first.
  EXPECT_NE(targets[0], targets[1]);
}

TEST_F(AttestationCheck, AnAnswerWithoutAKnownProviderAttestsNoTee) {
  // None of these names a known provider: an array, no provider, a non-string provider, and the
  // provider in upper case. So the match is exact and needs an object.
  const char* others[] = {R"([1,"aws-nitro"])", R"({})", R"({"provider":1})",
                          R"({"zeta":[true,null],"provider":"AWS-NITRO","alpha":{"b":2,"a":1}})"};
  for (const char* body : others) {
    SCOPED_TRACE(body);
    local_gateway.answer(Reply{200, body});
    auto outcome = check();
    ASSERT_TRUE(outcome) << refusal(outcome);
    ASSERT_EQ(outcome->kind(), Kind::Other);
    // Shown as it came: same keys, same values, same order.
    EXPECT_EQ(outcome->other_answer()->dump(), body);
    ASSERT_TRUE(summary.get());
    EXPECT_EQ(summary.get()->dump(), body);
    expect_no_tee();
  }
  // Status 501 makes the outcome Unattested, whatever the body says, and leaves the summary empty.
  local_gateway.answer(Reply{501, "{\"provider\":\"aws-nitro\"}"});
  auto outcome = check();
  ASSERT_TRUE(outcome) << refusal(outcome);
  EXPECT_EQ(outcome->kind(), Kind::Unattested);
  EXPECT_FALSE(summary.get());
  expect_no_tee();
}

TEST_F(AttestationCheck, NoUsableAnswerIsAFailureToFetch) {
  const std::string url = "for url (" + local_gateway.url() + "/v1/attestation?nonce=";
  struct Case {
    const char* name;
    Reply reply;
    std::string starts, then;
  };
  // Statuses other than 200 and 501 count as fetch failures. A body over 4194304 bytes, or one
  // nesting past 128 levels, is refused as undecodable before any attestation check.
  const Case cases[] = {
      {"404", {404, "{}"}, "HTTP status client error (404 Not Found) " + url, ""},
      {"503", {503, "{}"}, "HTTP status server error (503 Service Unavailable) " + url, ""},
      {"empty body", {200, ""}, "error decoding response body " + url, "): [json.exception.parse_error.101]"},
      {"HTML",
       {200, "<html>Hello</html>"},
       "error decoding response body " + url,
       "): [json.exception.parse_error.101]"},
      {"32 MiB",
       {200, std::string(32 << 20, ' ')},
       "error decoding response body " + url,
       "): the body is longer than the limit of 4194304 bytes"},
      {"nested 100,000 deep",
       {200, std::string(100'000, '[') + std::string(100'000, ']')},
       "error decoding response body " + url,
       "): the answer nests deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_gateway.answer(c.reply);
    auto outcome = check();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), AttestationError::Kind::Fetch);
    EXPECT_THAT(outcome.error().display(), StartsWith(kFetch + c.starts));
    EXPECT_THAT(outcome.error().display(), HasSubstr(c.then));
    EXPECT_FALSE(summary.get());
    expect_no_tee();
  }
  // With nothing listening on the port, the failure comes at sending, and it is still a Fetch
  // error.
  config.gateway_url = "http://127.0.0.1:" + std::to_string(http::testing::closed_port());
  auto outcome = check();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), AttestationError::Kind::Fetch);
  EXPECT_THAT(outcome.error().display(), StartsWith(kFetch + "error sending request for url ("));
}

TEST_F(AttestationCheck, AnAcceptedNitroEnclaveGetsANewPinnedClientEveryRun) {
  answer_nitro();
  auto first = check();
  ASSERT_TRUE(first) << refusal(first);
  ASSERT_EQ(first->kind(), Kind::Nitro);
  EXPECT_EQ(first->nitro()->pin, tls_pin);
  // The TEE endpoint answers only clients pinned to tls_key, so "pinned" from the probe shows the
  // new client carries that pin. The endpoint is no longer the plain client.
  const Endpoint pinned = current_endpoint(*gateway);
  EXPECT_EQ(pinned.url, tee_url());
  EXPECT_FALSE(pinned.client == gateway->plain_client);
  EXPECT_TRUE(gateway->tee_seen.load());
  EXPECT_EQ(probe_current_endpoint(), "pinned");
  EXPECT_EQ(summary.get(), attestation_summary(*first));

  auto second = check();
  ASSERT_TRUE(second) << refusal(second);
  EXPECT_EQ(current_endpoint(*gateway).url, pinned.url);
  // The second run keeps the same URL but installs a client distinct from the first.
  EXPECT_FALSE(current_endpoint(*gateway).client == pinned.client);
  EXPECT_EQ(probe_current_endpoint(), "pinned");
}

// Once tee_seen is set, a 501 or an unknown provider is refused instead of giving Unattested or
// Other. The pinned client, the summary and tee_seen all stay as they were.
TEST_F(AttestationCheck, OnceATeeWasSeenAnAnswerWithoutOneIsRefused) {
  answer_nitro();
  ASSERT_TRUE(check());
  const Endpoint pinned = current_endpoint(*gateway);
  const auto shown = summary.get();
  for (const Reply& reply : {Reply{501, ""}, Reply{200, R"({"provider":"another"})"}}) {
    SCOPED_TRACE(reply.body);
    local_gateway.answer(reply);
    auto refused = check();
    EXPECT_EQ(refusal(refused), kInvalid + "the gateway no longer attests a TEE; refusing to fall back");
    EXPECT_TRUE(current_endpoint(*gateway).client == pinned.client);
    EXPECT_EQ(probe_current_endpoint(), "pinned");
    EXPECT_EQ(summary.get(), shown);
    EXPECT_TRUE(gateway->tee_seen.load());
  }
}

TEST_F(AttestationCheck, ARefusedNitroDocumentChangesNothing) {
  answer_nitro();
  // 301 seconds past the document's own time is beyond what the check accepts.
  wall_clock += std::chrono::seconds(301);
  EXPECT_EQ(refusal(check()), kInvalid + "the attestation is stale, or dated in the future");
  expect_no_tee();
  EXPECT_FALSE(summary.get());
}

// The real documents pass the whole check up to their binding with the built-in root and only the
// clock and the nonce chosen: they bind 1024 bytes of 0x01, not this daemon's deployment.
TEST_F(AttestationCheck, TheRealNitroDocumentPassesTheBuiltInRootUpToItsBinding) {
  TALVO_REQUIRE_VECTORS();
  const std::string document = ::talvo::testing::read_vector_text("nitro/prod-2024-09-07.b64");
  Json answer{{"provider", "aws-nitro"}, {"document", document}, {"validator", kValidatorText}, {"tls_url", tee_url()}};
  local_gateway.answer(Reply{200, answer.dump()});
  // Only the nonce and the wall clock are replaced. The nonce matches what the real document
  // binds, and the clock is set to the document's time in milliseconds. The roots stay the
  // built-in ones.
  auto seams = test_anchors::daemon_seams();
  seams.nonce = [] { return Bytes(1024, 0x01); };
  seams.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'725'719'859'545)); };
  auto outcome = run(test_anchors::run_attestation_check_with(*gateway, config, summary, seams));
  EXPECT_THAT(refusal(outcome), StartsWith(kInvalid + "the enclave attests \\u{1}\\u{1}"));
  std::string nonce_hex;
  for (int i = 0; i < 1024; ++i) nonce_hex += "01";
  // The seam's 1024-byte nonce goes out as 2048 hex characters, so the query carries whatever
  // length the seam gives.
  EXPECT_EQ(local_gateway.targets().front(), "/v1/attestation?nonce=" + nonce_hex);
  expect_no_tee();
}

}  // namespace
}  // namespace talvo::clientd
