// The quote decoder on the real quotes and on every way of cutting or padding them.
#include <talvo/dcap/hex.h>
#include <talvo/dcap/quote.h>
#include <talvo/testing/vectors.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace talvo::dcap {
namespace {

using ::testing::HasSubstr;

// Hex text lets the checks compare whole fields as strings.
std::string hex(std::span<const std::uint8_t> bytes) { return encode_hex(bytes); }

TEST(QuoteDecoder, ReadsTheSampleV4QuoteFields) {
  TALVO_REQUIRE_VECTORS();
  auto bytes = testing::read_vector_file("tdx/sample/quote_v4.bin");
  auto quote = decode_quote(bytes);
  ASSERT_TRUE(quote) << quote.error().chain_text();
  EXPECT_EQ(quote->header.version, 4);
  EXPECT_EQ(quote->header.attestation_key_type, 2);
  EXPECT_EQ(quote->header.tee_type, 0x81u);
  EXPECT_EQ(quote->body_type, BodyType::TdReport10);
  const TdReport* td = quote->td_report();
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(hex(td->report_data),
            "9a9d48e7f6799642d3d1b34e1e5e1742d4bb02dd6ddd551862c1211d35c304f9eca3efdbb481601c163cf52493d6e44aed55d51ec3"
            "9b7e518fadb92c2b523f20");
  EXPECT_EQ(hex(td->mr_td),
            "91eb2b44d141d4ece09f0c75c2c53d247a3c68edd7fafe8a3520c942a604a407de03ae6dc5f87f27428b2538873118b7");
  EXPECT_EQ(hex(td->rtmr[0]),
            "44c0197b39157fdd7a4dcc44767f9d6b0bb3977c7a8e347b8492f827fe9d9e5c48aca29b220b80b6a540cf994b9bc9c0");
  EXPECT_EQ(hex(td->rtmr[1]),
            "0084452c01668329d4bc06acdf58a7205c26743304509973949e5619bf81a6a7aea8c323c173019b3093d54e579e9378");
  EXPECT_EQ(hex(td->rtmr[2]),
            "d833feef2cd945148aa38ead2c53e9b7f138190aaaebfc551dccd829fc207aa3ba80b70870d7330733642e01d48c3132");
  // 96 hex zeros are 48 zero bytes, so RTMR 3 was never extended.
  EXPECT_EQ(hex(td->rtmr[3]), std::string(96, '0'));
  EXPECT_EQ(hex(td->td_attributes), "0000001000000000");
  EXPECT_FALSE(td->debug());
  // A TD 1.0 body has no service-TD measurement, so check_policy's service-TD rule never applies
  // to it.
  EXPECT_FALSE(td->mr_service_td);
  // For version 4 the signed part is the header plus the TD report, with no body descriptor,
  // unlike version 5 below.
  EXPECT_EQ(quote->signed_bytes.size(), kQuoteHeaderSize + kTdReport10Size);
  EXPECT_EQ(quote->qe_auth_data.size(), 32u);
  EXPECT_THAT(quote->pck_chain_pem, HasSubstr("-----BEGIN CERTIFICATE-----"));
}

TEST(QuoteDecoder, ReadsVersion5WithTdx15Body) {
  TALVO_REQUIRE_VECTORS();
  // Both files must decode the same way as version 5 with a TD 1.5 body.
  for (const char* file : {"tdx/sample/quote_v5_outdated.bin", "tdx/spr/quote_v5.bin"}) {
    auto quote = decode_quote(testing::read_vector_file(file));
    ASSERT_TRUE(quote) << file << ": " << quote.error().chain_text();
    EXPECT_EQ(quote->header.version, 5);
    EXPECT_EQ(quote->body_type, BodyType::TdReport15);
    ASSERT_NE(quote->td_report(), nullptr);
    ASSERT_TRUE(quote->td_report()->mr_service_td);
    EXPECT_EQ(hex(*quote->td_report()->mr_service_td), std::string(96, '0'));
    // The signed part of a version 5 quote includes its body descriptor.
    EXPECT_EQ(quote->signed_bytes.size(), kQuoteHeaderSize + 6 + kTdReport15Size);
  }
}

TEST(QuoteDecoder, ReadsTheSapphireRapidsQuote) {
  TALVO_REQUIRE_VECTORS();
  // Its last 39 bytes are test text after the signature data, which the whole file is refused for.
  auto bytes = testing::read_vector_file("tdx/spr/quote_v4.bin");
  EXPECT_FALSE(decode_quote(bytes));
  // Dropping exactly the trailing 39 bytes makes the same file decode.
  auto quote = decode_quote(std::span(bytes).first(bytes.size() - 39));
  ASSERT_TRUE(quote) << quote.error().chain_text();
  EXPECT_EQ(hex(quote->td_report()->td_attributes), "0000004000000000");
  EXPECT_EQ(hex(quote->td_report()->mr_td),
            "6363b8043668a3ad953278e10389574d326c6749fb78aa810ecd9336923db86f22fc00b8dcd404bc10d5e119d7215cbb");
}

// Every prefix of a real quote is refused: the decoder must notice each missing byte.
TEST(QuoteDecoder, RefusesEveryTruncation) {
  TALVO_REQUIRE_VECTORS();
  for (const char* file : {"tdx/sample/quote_v4.bin", "tdx/sample/quote_v5_outdated.bin"}) {
    auto bytes = testing::read_vector_file(file);
    auto quote = decode_quote(bytes);
    ASSERT_TRUE(quote);
    // The v4 sample ends in 70 zero bytes of padding that may go; nothing before them may.
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    // Sizes stop before the trimmed zero padding, so every shorter prefix, the empty one included,
    // must fail.
    for (std::size_t size = 0; size < end; ++size) {
      auto cut = decode_quote(std::span(bytes).first(size));
      ASSERT_FALSE(cut) << file << " cut to " << size << " bytes";
    }
  }
}

TEST(QuoteDecoder, RefusesDataAfterTheSignature) {
  TALVO_REQUIRE_VECTORS();
  auto bytes = testing::read_vector_file("tdx/sample/quote_v5_outdated.bin");
  bytes.push_back(0);
  // One trailing zero byte still decodes.
  EXPECT_TRUE(decode_quote(bytes)) << "zero padding is allowed";
  // A single nonzero byte after the signature data refuses the whole quote.
  bytes.push_back(1);
  auto quote = decode_quote(bytes);
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().chain_text(), "unexpected data after the quote's signature data");
}

// The size limit comes first, before a single field is read: zero padding up to it is a quote,
// one byte more is not.
TEST(QuoteDecoder, RefusesAQuoteOver64KiBUnread) {
  TALVO_REQUIRE_VECTORS();
  auto bytes = testing::read_vector_file("tdx/sample/quote_v5_outdated.bin");
  bytes.resize(kMaxQuoteSize, 0);
  EXPECT_TRUE(decode_quote(bytes));
  bytes.push_back(0);
  auto quote = decode_quote(bytes);
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().chain_text(), "the quote is larger than 64 KiB");
  // 32 MiB of 0xff fails with the same size message rather than any field error.
  std::vector<std::uint8_t> huge(32 << 20, 0xff);
  quote = decode_quote(huge);
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().chain_text(), "the quote is larger than 64 KiB");
}

// Bytes written at an offset of the version 5 sample, and a substring the decoder's error must
// contain.
struct FieldCase {
  const char* name;
  std::size_t offset;
  std::vector<std::uint8_t> value;
  const char* message;
};

// Makes gtest print the case's name instead of raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class QuoteFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(QuoteFieldTest, RefusesAnUnexpectedValue) {
  TALVO_REQUIRE_VECTORS();
  auto bytes = testing::read_vector_file("tdx/sample/quote_v5_outdated.bin");
  const auto& c = GetParam();
  // Fields are little-endian: {0x82, 0, 0, 0} reads as 130, the TEE type named in its message.
  // {0x48, 0x02} reads as 584, while the body spans 54..701, which is 648 bytes.
  std::copy(c.value.begin(), c.value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
  auto quote = decode_quote(bytes);
  ASSERT_FALSE(quote);
  EXPECT_THAT(quote.error().chain_text(), HasSubstr(c.message));
}

// Offsets in the version 5 sample: header 0..47, body type 48, body size 50, body 54..701,
// signature data size 702, signature 706, key 770, certification type 834, size 836.
INSTANTIATE_TEST_SUITE_P(
    Fields, QuoteFieldTest,
    ::testing::Values(FieldCase{"version", 0, {3, 0}, "unsupported quote version 3"},
                      FieldCase{"key_type", 2, {3, 0}, "unsupported attestation key type 3"},
                      FieldCase{"tee_type", 4, {0x82, 0, 0, 0}, "unsupported TEE type 130"},
                      FieldCase{"sgx_tee_with_td_body", 4, {0, 0, 0, 0}, "does not fit TEE type"},
                      FieldCase{"body_type", 48, {4, 0}, "unsupported quote body type 4"},
                      FieldCase{"body_size", 50, {0x48, 0x02, 0, 0}, "does not fit body type"},
                      FieldCase{"signature_size", 702, {0xff, 0xff, 0, 0}, "truncated quote: signature data"},
                      FieldCase{"cert_type", 834, {5, 0}, "unsupported certification data type 5"},
                      FieldCase{"cert_size_short", 836, {0, 0, 0, 0}, "unexpected data after the certification data"},
                      FieldCase{"cert_size_long", 836, {0xff, 0xff, 0, 0}, "truncated quote: certification data"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::dcap
