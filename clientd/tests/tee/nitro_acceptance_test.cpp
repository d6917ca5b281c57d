// Nitro acceptance end to end: the real documents against the built-in AWS root with only the
// clock and the nonce chosen, and synthetic documents of a test PKI for what real ones cannot show.
#include "tee/nitro_acceptance.h"

#include <talvo/protocol/nitro.h>
#include <talvo/testing/vectors.h>

#include "tee_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::clientd {
namespace {

using namespace tee_testing;
using protocol::nitro_testing::bytes_value;
using protocol::nitro_testing::Value;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::uint64_t kProdTimestampMs = 1'725'719'859'545;
constexpr std::uint64_t kDebugTimestampMs = 1'725'719'886'508;
constexpr const char* kProdPcr0 =
    "e72a46ca80a260fb044a125442f0c7e331813bcbaf9724d9f3857758992766f2d65710a27aa94ae3949dd54e7c9fe86a";

system_clock::time_point at_ms(std::uint64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// The real documents carry 1024 bytes of 0x01 as nonce, user_data and public_key.
class NitroRealAnswer : public ::testing::Test {
 protected:
  void SetUp() override { TALVO_REQUIRE_VECTORS(); }

  Json answer(const char* file) const {
    return Json{{"provider", "aws-nitro"},
                {"document", "\n " + ::talvo::testing::read_vector_text(std::string("nitro/") + file) + "\r\n"},
                {"validator", kValidatorText},
                {"tls_url", kTlsUrl}};
  }
  std::string refusal(const Json& answer, system_clock::time_point now) const {
    auto result = verify_nitro_attestation(answer, nonce, config, now);
    return result ? "accepted" : result.error().chain_text();
  }

  Config config = test_config();
  Bytes nonce = Bytes(1024, 0x01);
};

// The prod document passes the whole document check against the built-in root; what stops it is
// that it binds no deployment of this daemon: its user_data is 1024 bytes of 0x01.
TEST_F(NitroRealAnswer, ProdPassesTheDocumentCheckAndIsRefusedForItsBinding) {
  std::string shown_user_data;
  for (int i = 0; i < 1024; ++i) shown_user_data += "\\u{1}";
  const std::string unbound = "the enclave attests " + shown_user_data +
                              ", but this daemon is configured for talvo-gateway/1 chain=8453 vault=0x" +
                              std::string(40, '1') + " validator=" + kValidatorText;
  EXPECT_EQ(refusal(answer("prod-2024-09-07.b64"), at_ms(kProdTimestampMs)), unbound);
  config.tee_pcr0 = {*protocol::parse_hash48_hex(kProdPcr0)};
  EXPECT_EQ(refusal(answer("prod-2024-09-07.b64"), at_ms(kProdTimestampMs + 300'000)), unbound);
  config.tee_pcr0 = {protocol::Hash48{}};
  config.tee_pcr0[0].fill(0x77);
  EXPECT_EQ(refusal(answer("prod-2024-09-07.b64"), at_ms(kProdTimestampMs)),
            std::string("the enclave image (PCR0 ") + kProdPcr0 + ") is not an accepted build");
}

TEST_F(NitroRealAnswer, TheClockAndTheNonceDecide) {
  EXPECT_EQ(refusal(answer("prod-2024-09-07.b64"), at_ms(kProdTimestampMs + 300'001)),
            "the attestation is stale, or dated in the future");
  nonce = Bytes(kNonce.begin(), kNonce.end());
  EXPECT_EQ(refusal(answer("prod-2024-09-07.b64"), at_ms(kProdTimestampMs)),
            "the attestation does not carry the nonce that was sent");
}

TEST_F(NitroRealAnswer, DebugIsRefusedAsDebugMode) {
  EXPECT_EQ(refusal(answer("debug-2024-09-07.b64"), at_ms(kDebugTimestampMs)),
            "the enclave runs in debug mode, where its memory is readable");
}

// The seam changes the root and nothing else: under a test root the real document does not chain.
TEST_F(NitroRealAnswer, UnderAnotherRootTheRealDocumentDoesNotChain) {
  NitroAnswer synthetic(config);
  auto result = synthetic.verify(answer("prod-2024-09-07.b64"), config);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(),
            "the attestation certificate does not chain to the Nitro root: the CA bundle does not start with the "
            "trusted root");
}

class NitroSyntheticAnswer : public ::testing::Test {
 protected:
  Config config = test_config();
  NitroAnswer nitro{config};
};

TEST_F(NitroSyntheticAnswer, AcceptsWithEveryField) {
  auto accepted = nitro.verify(nitro.answer(), config);
  ASSERT_TRUE(accepted) << accepted.error().chain_text();
  EXPECT_EQ(accepted->tls_url, kTlsUrl);
  EXPECT_EQ(accepted->pin, protocol::sha256(nitro.tls_key));
  EXPECT_EQ(accepted->pcr0, std::string(96, 'a'));
  EXPECT_EQ(accepted->module_id, "i-test-enc0123");
  EXPECT_EQ(accepted->validator, kValidator);
}

// The daemon's own entry point knows only the AWS root: the synthetic document is refused there.
TEST_F(NitroSyntheticAnswer, TheBuiltInRootRefusesATestPki) {
  auto refused = verify_nitro_attestation(nitro.answer(), kNonce, config, nitro.now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "the attestation certificate does not chain to the Nitro root: the CA bundle does not start with the "
            "trusted root");
}

TEST_F(NitroSyntheticAnswer, WithoutPinsAnyImageIsAcceptedButEverythingElseIsChecked) {
  nitro.document.set("pcrs", Value::map({{Value::integer(0), bytes_value(Bytes(48, 0x3c))}}));
  EXPECT_TRUE(nitro.verify(nitro.answer(), config));
  Json answer = nitro.answer();
  answer["tls_url"] = "https://tee.elsewhere.example";
  EXPECT_FALSE(nitro.verify(answer, config));
  config.tee_pcr0 = {protocol::Hash48{}};
  config.tee_pcr0[0].fill(0x3c);
  EXPECT_TRUE(nitro.verify(nitro.answer(), config));
}

TEST_F(NitroSyntheticAnswer, ValidatorPrefixAndCaseAreFree) {
  Json answer = nitro.answer();
  answer["validator"] = "0XabABabABabABabABabABabABabABabABabABabAB";
  auto accepted = nitro.verify(answer, config);
  ASSERT_TRUE(accepted) << accepted.error().chain_text();
  EXPECT_EQ(accepted->validator, kValidator);
  answer["validator"] = std::string(kValidatorText).substr(2);
  EXPECT_TRUE(nitro.verify(answer, config));
}

// A hostile document with 10,000 bundle entries is refused before one certificate is parsed.
TEST_F(NitroSyntheticAnswer, TenThousandCabundleEntriesAreAClearError) {
  nitro.document.set("cabundle", Value::array(std::vector<Value>(10'000, bytes_value(nitro.pki.mid.der()))));
  auto refused = nitro.verify(nitro.answer(), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "malformed attestation document: cabundle holds more than 16 certificates");
}

}  // namespace
}  // namespace talvo::clientd
