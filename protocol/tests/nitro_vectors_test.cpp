// The Nitro document check against real, expired documents and the built-in AWS root.
#include <talvo/cbor/decode.h>
#include <talvo/protocol/nitro.h>
#include <talvo/testing/vectors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

namespace talvo::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Creation times of the two stored documents, in milliseconds since the clock's epoch. Each test
// sets "now" to one of them, so the age check sees a zero-age document unless an offset is added.
constexpr std::uint64_t kProdTimestamp = 1'725'719'859'545;
constexpr std::uint64_t kDebugTimestamp = 1'725'719'886'508;
constexpr const char* kProdModuleId = "i-0a22e5c5f24d22174-enc0191cceb4289903f";
// 96 lowercase hex digits, so 48 bytes, the size of a Hash48. It is compared with pcr0_hex output
// and is also the text carried by the unknown_image error.
constexpr const char* kProdPcr0 =
    "e72a46ca80a260fb044a125442f0c7e331813bcbaf9724d9f3857758992766f2d65710a27aa94ae3949dd54e7c9fe86a";

// Vector files may wrap their Base64 across lines, so all white space is stripped before decoding.
// On bad Base64 the test is marked failed, but an empty Bytes is still returned, so the caller's
// size assertion stops that test.
Bytes read_document(const std::string& name) {
  std::string text = testing::read_vector_text("nitro/" + name);
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  auto bytes = decode_base64(text);
  EXPECT_TRUE(bytes.has_value()) << name << " is not Base64";
  return bytes.value_or(Bytes{});
}

// Counts the milliseconds from system_clock's epoch, matching how the document timestamps are
// stored.
system_clock::time_point at_ms(std::uint64_t ms) {
  return system_clock::time_point(milliseconds(static_cast<std::int64_t>(ms)));
}

class NitroRealDocuments : public ::testing::Test {
 protected:
  void SetUp() override { TALVO_REQUIRE_VECTORS(); }

  // Reads the fixture's current accepted list and nonce on every call, so a test changes those
  // members first and then calls this to alter what is expected. The maximum age is always
  // kNitroMaxAgeSeconds with no sub-second part.
  NitroExpectations expectations(std::uint64_t now_ms) const {
    return NitroExpectations{kNitroRootCertificate, accepted, nonce, at_ms(now_ms), Duration{kNitroMaxAgeSeconds, 0}};
  }

  // The nonce both stored documents carry: 1024 bytes of 0x01, as ProdIsAcceptedAtItsTimestamp
  // confirms.
  Bytes nonce = Bytes(1024, 0x01);
  // Left empty, the prod document is accepted, as in the first test. Once it is non-empty, the
  // document's PCR0 must be one of its entries.
  std::vector<Hash48> accepted;
};

TEST_F(NitroRealDocuments, ProdIsAcceptedAtItsTimestamp) {
  Bytes document = read_document("prod-2024-09-07.b64");
  ASSERT_EQ(document.size(), 7539u);
  auto result = verify_nitro_document(document, expectations(kProdTimestamp));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->module_id, kProdModuleId);
  EXPECT_EQ(result->timestamp, kProdTimestamp);
  EXPECT_EQ(pcr0_hex(*result), kProdPcr0);
  EXPECT_EQ(result->nonce, Bytes(1024, 0x01));
  EXPECT_EQ(result->user_data, Bytes(1024, 0x01));
  EXPECT_EQ(result->public_key, Bytes(1024, 0x01));
}

TEST_F(NitroRealDocuments, ProdAgainstThePcr0List) {
  Bytes document = read_document("prod-2024-09-07.b64");
  auto listed = parse_hash48_hex(kProdPcr0);
  ASSERT_TRUE(listed);
  Hash48 other{};
  other.fill(0x5a);
  // The matching hash is listed second, showing that a match at any position counts. The next
  // assignment drops it so the same document must be refused.
  accepted = {other, *listed};
  EXPECT_TRUE(verify_nitro_document(document, expectations(kProdTimestamp)).has_value());
  accepted = {other};
  auto result = verify_nitro_document(document, expectations(kProdTimestamp));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NitroError::unknown_image(kProdPcr0));
}

TEST_F(NitroRealDocuments, ProdFreshnessAndNonce) {
  Bytes document = read_document("prod-2024-09-07.b64");
  // The edge is inclusive. At exactly 300 000 ms after creation the document passes, and one
  // millisecond later it is stale.
  EXPECT_TRUE(verify_nitro_document(document, expectations(kProdTimestamp + 300'000)).has_value());
  auto stale = verify_nitro_document(document, expectations(kProdTimestamp + 300'001));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), NitroError::stale());

  // Same byte value, different length: a 32-byte expected nonce against the document's 1024 bytes
  // is still a mismatch.
  nonce = Bytes(32, 0x01);
  auto other_nonce = verify_nitro_document(document, expectations(kProdTimestamp));
  ASSERT_FALSE(other_nonce.has_value());
  EXPECT_EQ(other_nonce.error(), NitroError::nonce_mismatch());
}

TEST_F(NitroRealDocuments, DebugIsRefusedAsDebugMode) {
  Bytes document = read_document("debug-2024-09-07.b64");
  ASSERT_EQ(document.size(), 7538u);
  // Checked at its own timestamp, so freshness cannot be the reason it is refused.
  auto result = verify_nitro_document(document, expectations(kDebugTimestamp));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NitroError::debug_mode());
}

// Replacing any one byte of the signed parts or the signature never yields acceptance.
TEST_F(NitroRealDocuments, NoSingleByteChangeIsAccepted) {
  const Bytes original = read_document("prod-2024-09-07.b64");
  // The document is a COSE_Sign1 array of four items: protected header, unprotected header,
  // payload and signature. Item 1 is not covered by the signature, so only items 0, 2 and 3 are
  // mutated.
  auto outer = cbor::decode(original);
  ASSERT_TRUE(outer.has_value());
  auto parts = outer->items();
  ASSERT_EQ(parts.size(), 4u);
  std::vector<std::size_t> positions;
  for (std::size_t part : {0u, 2u, 3u}) {
    auto span = parts[part].bytes();
    // bytes() points into original itself, so subtracting the buffer start gives the item's offset
    // in the document.
    const auto begin = static_cast<std::size_t>(span.data() - original.data());
    for (std::size_t i = 0; i < span.size(); ++i) positions.push_back(begin + i);
  }
  // Guards against the span arithmetic silently collecting too few positions: over 7000 of the
  // 7539 bytes must be covered.
  ASSERT_GT(positions.size(), 7000u);

  // Workers claim positions from the shared counter next, so each position is tried by exactly one
  // thread. Each thread mutates its own copy of the document.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> accepted_changes{0};
  std::atomic<std::size_t> first_accepted{SIZE_MAX};
  auto worker = [&] {
    Bytes document = original;
    const NitroExpectations expected = expectations(kProdTimestamp);
    for (std::size_t k = next++; k < positions.size(); k = next++) {
      const std::size_t at = positions[k];
      // One replacement per byte, changing a different bit pattern from byte to byte.
      static constexpr std::uint8_t kFlips[] = {0x01, 0x80, 0xff, 0x10};
      // XOR with a nonzero mask always changes the byte. For example, the byte at offset 6 uses
      // kFlips[6 % 4] = 0xff and has every bit inverted.
      document[at] = original[at] ^ kFlips[at % std::size(kFlips)];
      if (verify_nitro_document(document, expected).has_value()) {
        ++accepted_changes;
        // If several changes are accepted, this holds whichever offset was stored last, which is
        // enough to name one in the failure message.
        first_accepted = at;
      }
      // Restored before the next position, so every trial differs from the original in exactly one
      // byte.
      document[at] = original[at];
    }
  };
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0 when unknown, so at least two threads are started.
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted_changes.load(), 0u) << "a change at byte " << first_accepted.load() << " was accepted";
}

TEST(NitroRoot, IsTheAwsG1RootOf533Bytes) {
  // Pins the embedded root certificate by length and SHA-256, so any edit to its bytes fails here.
  EXPECT_EQ(kNitroRootCertificate.size(), 533u);
  EXPECT_EQ(hex_lower(sha256(kNitroRootCertificate)),
            "641a0321a3e244efe456463195d606317ed7cdcc3c1756e09893f3c68f79bb5b");
}

}  // namespace
}  // namespace talvo::protocol
