// The attestation summary: its shape per outcome and its fixed key order.
#include "tee/summary.h"

#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

// Byte i is 0xa0 + i. kValidatorText below is the expected lowercase 0x form of these bytes.
protocol::Address validator() {
  protocol::Address a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0xa0 + i);
  return a;
}

const char* kValidatorText = "0xa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";

// An unattested gateway yields no summary at all, not an empty object.
TEST(AttestationSummary, UnattestedHasNone) { EXPECT_EQ(attestation_summary(Attestation::unattested()), std::nullopt); }

// An unknown provider is shown as it came: keys, order and values unchanged, nothing added.
TEST(AttestationSummary, AnUnknownProvidersAnswerAsReceived) {
  // The keys are deliberately not sorted (zeta before alpha), with nested arrays, a float and a
  // null. The dump must reproduce the text exactly.
  const std::string text = R"({"provider":"AWS-NITRO","zeta":1,"alpha":{"b":[1,2.5,null],"a":"x"},"tee":false})";
  auto summary = attestation_summary(Attestation::other(Json::parse(text)));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->dump(), text);
  // Non-object answers (an array, a string, null) are also passed through unchanged.
  for (const Json& answer : {Json::array({1, "two"}), Json("text"), Json(nullptr)}) {
    EXPECT_EQ(attestation_summary(Attestation::other(answer)), answer);
  }
}

TEST(AttestationSummary, NitroKeysInOrderWithoutThePin) {
  NitroAttestation nitro{.tls_url = "https://tee.x.y:8443",
                         .pin = {},
                         .pcr0 = std::string(96, 'e'),
                         .module_id = "i-0a22-enc01",
                         .validator = validator()};
  // The pin is filled with 0x99 so that any leak would show, yet the expected dump has no pin key.
  nitro.pin.fill(0x99);
  auto summary = attestation_summary(Attestation::nitro(nitro));
  ASSERT_TRUE(summary);
  // Fixed key order: provider, tee, verified, pcr0, module_id, tls_url, validator.
  EXPECT_EQ(summary->dump(), R"({"provider":"aws-nitro","tee":true,"verified":true,"pcr0":")" + std::string(96, 'e') +
                                 R"(","module_id":"i-0a22-enc01","tls_url":"https://tee.x.y:8443","validator":")" +
                                 kValidatorText + R"("})");
}

TEST(AttestationSummary, TdxKeysInOrderWithAdvisoriesAlwaysAnArray) {
  TdxAttestation tdx{.tls_url = "https://tee.x.y",
                     .pin = {},
                     .compose_hash = std::string(64, 'c'),
                     .os_image = std::string(64, 'd'),
                     .tcb_status = "UpToDate",
                     .advisory_ids = {},
                     .validator = validator()};
  // The advisory_ids list is empty here, and it must still appear as [] rather than be left out.
  auto summary = attestation_summary(Attestation::tdx(tdx));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->dump(), R"({"provider":"dstack-tdx","tee":true,"verified":true,"compose_hash":")" +
                                 std::string(64, 'c') + R"(","os_image":")" + std::string(64, 'd') +
                                 R"(","tcb_status":"UpToDate","advisory_ids":[],"tls_url":"https://tee.x.y",)" +
                                 R"("validator":")" + kValidatorText + R"("})");
  // The second pass checks that a non-empty advisory list is carried in order. It also checks that
  // the Nitro-only keys and the pin never appear in a TDX summary.
  tdx.tcb_status = "SWHardeningNeeded";
  tdx.advisory_ids = {"INTEL-SA-00615", "INTEL-SA-00657"};
  summary = attestation_summary(Attestation::tdx(tdx));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["tcb_status"], "SWHardeningNeeded");
  EXPECT_EQ((*summary)["advisory_ids"], Json::array({"INTEL-SA-00615", "INTEL-SA-00657"}));
  EXPECT_FALSE(summary->contains("pcr0"));
  EXPECT_FALSE(summary->contains("module_id"));
  EXPECT_FALSE(summary->contains("pin"));
}

// Each factory sets kind(). Asking for another kind's payload returns nullptr.
TEST(Attestation, EachKindCarriesItsPayload) {
  EXPECT_EQ(Attestation::unattested().kind(), Attestation::Kind::Unattested);
  auto other = Attestation::other(Json{{"provider", 1}});
  EXPECT_EQ(other.kind(), Attestation::Kind::Other);
  EXPECT_EQ(*other.other_answer(), (Json{{"provider", 1}}));
  EXPECT_EQ(other.nitro(), nullptr);
  NitroAttestation accepted;
  accepted.tls_url = "https://t.x.y";
  auto nitro = Attestation::nitro(accepted);
  EXPECT_EQ(nitro.kind(), Attestation::Kind::Nitro);
  EXPECT_EQ(nitro.nitro()->tls_url, "https://t.x.y");
  EXPECT_EQ(nitro.tdx(), nullptr);
  EXPECT_EQ(Attestation::tdx(TdxAttestation{}).kind(), Attestation::Kind::Tdx);
}

}  // namespace
}  // namespace talvo::clientd
