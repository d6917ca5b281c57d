// Every single-byte change of what the signatures cover, and of the signatures and the
// attestation key themselves, must be refused. Offsets are those of the real v4 sample quote.
#include <talvo/dcap/collateral.h>
#include <talvo/dcap/intel_root.h>
#include <talvo/dcap/verify.h>
#include <talvo/testing/vectors.h>

#include <gtest/gtest.h>

namespace talvo::dcap {
namespace {

constexpr std::uint64_t k2025_07_01 = 1751328000;

struct Region {
  const char* name;
  std::size_t begin;
  std::size_t end;
};

// Header and TD report 0..632, signature data size 632..636, then the signature data.
constexpr Region kRegions[] = {
    {"header and TD report", 0, 632}, {"quote signature", 636, 700},       {"attestation key", 700, 764},
    {"QE report", 770, 1154},         {"QE report signature", 1154, 1218},
};

TEST(Mutation, EveryChangedByteOfTheSignedPartsIsRefused) {
  TALVO_REQUIRE_VECTORS();
  const auto original = testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto collateral = collateral_from_json(testing::read_vector_text("tdx/sample/quote_v4_collateral.json"));
  ASSERT_TRUE(collateral);
  TcbPolicy policy;
  policy.accepted_statuses = {TcbStatus::UpToDate,
                              TcbStatus::SWHardeningNeeded,
                              TcbStatus::ConfigurationNeeded,
                              TcbStatus::ConfigurationAndSWHardeningNeeded,
                              TcbStatus::OutOfDate,
                              TcbStatus::OutOfDateConfigurationNeeded,
                              TcbStatus::Revoked};
  policy.allow_debug = true;
  ASSERT_TRUE(verify_quote(original, *collateral, intel_sgx_root_ca_der(), k2025_07_01, policy));
  auto quote = original;
  for (const auto& region : kRegions) {
    for (std::size_t i = region.begin; i < region.end; ++i) {
      quote[i] ^= 0x01;
      auto verified = verify_quote(quote, *collateral, intel_sgx_root_ca_der(), k2025_07_01, policy);
      EXPECT_FALSE(verified) << region.name << ": byte " << i << " changed and still accepted";
      quote[i] = original[i];
    }
  }
}

}  // namespace
}  // namespace talvo::dcap
