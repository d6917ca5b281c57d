#include <talvo/cbor/decode.h>
#include <talvo/cbor/encode.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace talvo::cbor {
namespace {

std::string encoded_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(CborEncode, HeadsAreShortestAtEveryWidthBoundary) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {0xffffffff, "1affffffff"},
      {0x100000000, "1b0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_hex(Encoder().unsigned_integer(c.value).output()), c.hex);
    // The same head for the negative type, the string lengths and the containers.
    std::string tail = std::string(c.hex).substr(2);
    EXPECT_EQ(encoded_hex(Encoder().negative_integer(c.value).output()).substr(2), tail);
    EXPECT_EQ(encoded_hex(Encoder().array(c.value).output()).substr(2), tail);
  }
  std::vector<std::uint8_t> long_bytes(24, 0xaa);
  EXPECT_EQ(encoded_hex(Encoder().bytes(long_bytes).output()).substr(0, 4), "5818");
  EXPECT_EQ(encoded_hex(Encoder().text(std::string(256, 'a')).output()).substr(0, 6), "790100");
}

TEST(CborEncode, SignedIntegersIncludingTheMinimum) {
  EXPECT_EQ(encoded_hex(Encoder().integer(-1).output()), "20");
  EXPECT_EQ(encoded_hex(Encoder().integer(-35).output()), "3822");
  EXPECT_EQ(encoded_hex(Encoder().integer(std::numeric_limits<std::int64_t>::min()).output()), "3b7fffffffffffffff");
  EXPECT_EQ(encoded_hex(encode(Value::integer(std::numeric_limits<std::int64_t>::min()))), "3b7fffffffffffffff");
  EXPECT_EQ(Value::integer(-35).as_int64(), -35);
}

TEST(CborEncode, FloatsTakeTheShortestExactWidth) {
  struct Case {
    double value;
    const char* hex;
  } cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.5, "f93e00"},
      {65504.0, "f97bff"},
      {65505.0, "fa477fe100"},
      {5.960464477539063e-8, "f90001"},
      {2.9802322387695312e-8, "fa33000000"},
      {100000.0, "fa47c35000"},
      {1.1, "fb3ff199999999999a"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {std::numeric_limits<double>::denorm_min(), "fb0000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded_hex(Encoder().floating(c.value).output()), c.hex) << c.value;
}

TEST(CborEncode, BuildsNestedItemsThatDecodeBack) {
  Encoder encoder;
  encoder.array(4).text("Signature1").bytes(std::vector<std::uint8_t>{0xa1, 0x01, 0x38, 0x22}).bytes({}).map(2);
  encoder.integer(1).boolean(true).text("k").null();
  EXPECT_EQ(encoded_hex(encoder.output()), "846a5369676e61747572653144a101382240a201f5616bf6");

  Value built = Value::tag(18, Value::array({Value::bytes({1, 2}), Value::map({{Value::text("a"), Value::undefined()}}),
                                             Value::floating(-4.0), Value::simple(255)}));
  auto bytes = encode(built);
  EXPECT_EQ(encoded_hex(bytes), "d284420102a16161f7f9c400f8ff");
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, built);
}

}  // namespace
}  // namespace talvo::cbor
