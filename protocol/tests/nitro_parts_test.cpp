// The small pieces of the Nitro document check: signature conversion, signed bytes, freshness,
// the error forms, the binding text and PCR0 hex.
#include <talvo/protocol/nitro.h>

#include <gtest/gtest.h>

#include <limits>

namespace talvo::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

Bytes repeat(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

std::string repeat_text(std::size_t n, const std::string& piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NitroDerInteger, DropsLeadingZerosAndPadsTheTopBit) {
  struct Case {
    Bytes value;
    Bytes der;
  } cases[] = {
      {{0x00, 0x00, 0x01}, {0x02, 0x01, 0x01}},
      {{0x00, 0x00}, {0x02, 0x01, 0x00}},
      {{0x00}, {0x02, 0x01, 0x00}},
      {{0x7f, 0xff}, {0x02, 0x02, 0x7f, 0xff}},
      {{0x80}, {0x02, 0x02, 0x00, 0x80}},
      {{0x00, 0x80, 0x01}, {0x02, 0x03, 0x00, 0x80, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(der_integer(c.value), c.der) << hex_lower(c.value);
  // 128 bytes is the first length that needs the long form.
  EXPECT_EQ(der_integer(repeat(127, 0x7f))[1], 0x7f);
  Bytes long_value = repeat(128, 0x7f);
  Bytes long_der = der_integer(long_value);
  EXPECT_EQ(Bytes(long_der.begin(), long_der.begin() + 3), (Bytes{0x02, 0x81, 0x80}));
}

TEST(NitroSignatureConversion, RefusesOddAndOutOfRangeLengths) {
  for (std::size_t n : {0u, 1u, 95u, 97u, 133u, 134u, 200u}) EXPECT_FALSE(ecdsa_raw_to_der(repeat(n, 0x11))) << n;
  for (std::size_t n : {2u, 64u, 96u, 132u}) EXPECT_TRUE(ecdsa_raw_to_der(repeat(n, 0x11))) << n;
}

TEST(NitroSignatureConversion, BuildsTheSequenceOfRAndS) {
  // r begins with 0x80 and gains a zero byte; s has leading zeros to drop.
  Bytes r = repeat(48, 0x80);
  Bytes s = concat(repeat(47, 0x00), {0x05});
  Bytes expected = {0x30, 0x36, 0x02, 0x31, 0x00};
  expected = concat(concat(expected, r), {0x02, 0x01, 0x05});
  EXPECT_EQ(ecdsa_raw_to_der(concat(r, s)), expected);

  // Two 66-byte halves with the top bit set need the long form for the sequence length.
  auto der = ecdsa_raw_to_der(repeat(132, 0xff));
  ASSERT_TRUE(der);
  EXPECT_EQ(der->size(), 3u + 2 * (2 + 67));
  EXPECT_EQ((Bytes(der->begin(), der->begin() + 5)), (Bytes{0x30, 0x81, 0x8a, 0x02, 0x43}));
}

TEST(NitroSigStructure, IsTheFourItemArrayWithShortestHeads) {
  Bytes header = {0xa1, 0x01, 0x38, 0x22};
  Bytes payload = repeat(300, 0xab);
  Bytes expected = {0x84, 0x6a, 'S',  'i',  'g',  'n',  'a',  't',  'u',  'r', 'e',
                    '1',  0x44, 0xa1, 0x01, 0x38, 0x22, 0x40, 0x59, 0x01, 0x2c};
  expected = concat(expected, payload);
  EXPECT_EQ(cose_sig_structure(header, payload), expected);
  EXPECT_EQ(cose_sig_structure({}, {}),
            (Bytes{0x84, 0x6a, 'S', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', '1', 0x40, 0x40, 0x40}));
}

TEST(NitroFreshness, BoundsAreInclusive) {
  constexpr std::uint64_t kT = 1'725'719'859'545;
  const Duration five_minutes{300, 0};
  auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  struct Case {
    std::uint64_t timestamp;
    system_clock::time_point now;
    Duration max_age;
    bool fresh;
  } cases[] = {
      {kT, at(kT), five_minutes, true},
      {kT, at(kT + 300'000), five_minutes, true},
      {kT, at(kT + 300'001), five_minutes, false},
      {kT, at(kT - 60'000), five_minutes, true},
      {kT, at(kT - 60'001), five_minutes, false},
      {kT, at(kT + 300'999), Duration{300, 999'999'999}, true},
      {kT, at(kT + 301'000), Duration{300, 999'999'999}, false},
      // Nanoseconds of more than a second still count, in whole milliseconds.
      {kT, at(kT + 304'294), Duration{300, 4'294'967'295}, true},
      {kT, at(kT + 304'295), Duration{300, 4'294'967'295}, false},
      // No overflow at the top of either range.
      {std::numeric_limits<std::uint64_t>::max(), at(kT), Duration{std::numeric_limits<std::uint64_t>::max(), 0},
       false},
      {kT, at(std::numeric_limits<std::int64_t>::max() / 1'000'000),
       Duration{std::numeric_limits<std::uint64_t>::max(), 0}, true},
      {0, at(kT), Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, true},
      // Before 1970 `now` counts as 0.
      {60'000, at(-5'000'000), five_minutes, true},
      {60'001, at(-5'000'000), five_minutes, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_fresh(c.timestamp, c.now, c.max_age), c.fresh)
        << c.timestamp << " at " << c.now.time_since_epoch().count();
}

TEST(NitroError, DisplayAndDebugForms) {
  struct Case {
    NitroError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {NitroError::malformed("payload key is not text"), "malformed attestation document: payload key is not text",
       "Malformed(\"payload key is not text\")"},
      {NitroError::unsupported_algorithm(), "the attestation is not signed with ES384", "UnsupportedAlgorithm"},
      {NitroError::chain("the CA bundle does not start with the trusted root"),
       "the attestation certificate does not chain to the Nitro root: the CA bundle does not start with the trusted "
       "root",
       "Chain(\"the CA bundle does not start with the trusted root\")"},
      {NitroError::bad_signature(), "the attestation signature does not verify", "BadSignature"},
      {NitroError::nonce_mismatch(), "the attestation does not carry the nonce that was sent", "NonceMismatch"},
      {NitroError::stale(), "the attestation is stale, or dated in the future", "Stale"},
      {NitroError::debug_mode(), "the enclave runs in debug mode, where its memory is readable", "DebugMode"},
      {NitroError::unknown_image("00ff"), "the enclave image (PCR0 00ff) is not an accepted build",
       "UnknownImage(\"00ff\")"},
      {NitroError::chain("a \"quoted\"\n"),
       "the attestation certificate does not chain to the Nitro root: a \"quoted\"\n",
       "Chain(\"a \\\"quoted\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(NitroBinding, TextFollowsTheTemplate) {
  Address vault;
  vault.fill(0x11);
  Address validator;
  validator.fill(0xab);
  EXPECT_EQ(gateway_binding(Deployment{1, vault}, validator),
            "talvo-gateway/1 chain=1 vault=0x" + std::string(40, '1') + " validator=0x" + repeat_text(20, "ab"));
  EXPECT_EQ(gateway_binding(Deployment{18446744073709551615ull, Address{}}, Address{}),
            "talvo-gateway/1 chain=18446744073709551615 vault=0x" + std::string(40, '0') + " validator=0x" +
                std::string(40, '0'));
}

TEST(NitroPcr0Hex, GivesRegisterZeroOrNothing) {
  AttestationDocument document;
  EXPECT_EQ(pcr0_hex(document), std::nullopt);
  document.pcrs[1] = repeat(48, 0x01);
  EXPECT_EQ(pcr0_hex(document), std::nullopt);
  document.pcrs[0] = concat(repeat(31, 0xab), {0x0c});
  EXPECT_EQ(pcr0_hex(document), repeat_text(31, "ab") + "0c");
}

}  // namespace
}  // namespace talvo::protocol
