#include <talvo/cbor/decode.h>
#include <talvo/cbor/encode.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace talvo::cbor {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string reencode(std::string_view hex) {
  auto input = from_hex(hex);
  auto value = decode(input);
  if (!value) return "error: " + value.error().message();
  return to_hex(encode(*value));
}

// The examples of RFC 8949 Appendix A that are in preferred serialization come back byte for byte.
TEST(CborDecode, PreferredExamplesRoundTripExactly) {
  const char* examples[] = {
      "00",
      "01",
      "0a",
      "17",
      "1818",
      "1819",
      "1864",
      "1903e8",
      "1a000f4240",
      "1b000000e8d4a51000",
      "1bffffffffffffffff",
      "3bffffffffffffffff",
      "20",
      "29",
      "3863",
      "3903e7",
      "c249010000000000000000",
      "f90000",
      "f98000",
      "f93c00",
      "fb3ff199999999999a",
      "f93e00",
      "f97bff",
      "fa47c35000",
      "fa7f7fffff",
      "fb7e37e43c8800759c",
      "f90001",
      "f90400",
      "f9c400",
      "fbc010666666666666",
      "f97c00",
      "f97e00",
      "f9fc00",
      "f4",
      "f5",
      "f6",
      "f7",
      "f0",
      "f820",
      "f8ff",
      "c074323031332d30332d32315432303a30343a30305a",
      "d82076687474703a2f2f7777772e6578616d706c652e636f6d",
      "40",
      "4401020304",
      "60",
      "6161",
      "6449455446",
      "62225c",
      "62c3bc",
      "63e6b0b4",
      "64f0908591",
      "80",
      "83010203",
      "8301820203820405",
      "98190102030405060708090a0b0c0d0e0f101112131415161718181819",
      "a0",
      "a201020304",
      "a26161016162820203",
      "826161a161626163",
      "a56161614161626142616361436164614461656145",
      "d2840000f600",  // a COSE-like tag 18 around an array
  };
  for (const char* hex : examples) EXPECT_EQ(reencode(hex), hex);
}

// Indefinite lengths and non-preferred heads decode; encoding writes the definite, shortest form.
TEST(CborDecode, OtherFormsEncodeDefiniteAndShortest) {
  struct Case {
    const char* input;
    const char* encoded;
  } cases[] = {
      {"5f42010243030405ff", "450102030405"},
      {"5fff", "40"},
      {"7f657374726561646d696e67ff", "6973747265616d696e67"},
      {"9fff", "80"},
      {"9f018202039f0405ffff", "8301820203820405"},
      {"9f01820203820405ff", "8301820203820405"},
      {"83018202039f0405ff", "8301820203820405"},
      {"bf61610161629f0203ffff", "a26161016162820203"},
      {"826161bf61626163ff", "826161a161626163"},
      {"bf6346756ef563416d7421ff", "a26346756ef563416d7421"},
      {"1800", "00"},
      {"1b0000000000000017", "17"},
      {"3a00000000", "20"},
      {"fa7f800000", "f97c00"},
      {"fb7ff0000000000000", "f97c00"},
      {"fb3ff8000000000000", "f93e00"},
      {"fa3fc00000", "f93e00"},
      {"d9001200", "d200"},
      {"590001ff", "41ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(reencode(c.input), c.encoded) << c.input;
}

TEST(CborDecode, RefusesMalformedItemsWithKindAndOffset) {
  using K = DecodeError::Kind;
  struct Case {
    const char* input;
    K kind;
    std::size_t offset;
  } cases[] = {
      {"", K::Truncated, 0},
      {"18", K::Truncated, 0},
      {"1b00000000000000", K::Truncated, 0},
      {"62c3", K::Truncated, 0},
      {"5bffffffffffffffff", K::Truncated, 0},
      {"9bffffffffffffffff", K::Truncated, 9},
      {"bbffffffffffffffff", K::Truncated, 9},
      {"8201", K::Truncated, 2},
      {"a101", K::Truncated, 2},
      {"9f01", K::Truncated, 2},
      {"5f", K::Truncated, 1},
      {"5f41", K::Truncated, 1},
      {"1c", K::ReservedHead, 0},
      {"1d", K::ReservedHead, 0},
      {"1e", K::ReservedHead, 0},
      {"fc", K::ReservedHead, 0},
      {"1f", K::ReservedHead, 0},
      {"3f", K::ReservedHead, 0},
      {"df00", K::ReservedHead, 0},
      {"ff", K::UnexpectedBreak, 0},
      {"81ff", K::UnexpectedBreak, 1},
      {"a1ff", K::UnexpectedBreak, 1},
      {"bf01ff", K::UnexpectedBreak, 2},
      {"c1ff", K::UnexpectedBreak, 1},
      {"5f01ff", K::BadChunk, 1},
      {"5f5f4100ffff", K::BadChunk, 1},
      {"7f4100ff", K::BadChunk, 1},
      {"61ff", K::InvalidUtf8, 1},
      {"6180", K::InvalidUtf8, 1},
      {"62c0af", K::InvalidUtf8, 1},
      {"63e08080", K::InvalidUtf8, 1},
      {"63eda080", K::InvalidUtf8, 1},
      {"64f08f8080", K::InvalidUtf8, 1},
      {"64f4908080", K::InvalidUtf8, 1},
      {"7f61c361bcff", K::InvalidUtf8, 2},
      {"f800", K::InvalidSimple, 0},
      {"f81f", K::InvalidSimple, 0},
  };
  for (const auto& c : cases) {
    auto input = from_hex(c.input);
    auto result = decode(input);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error(), (DecodeError{c.kind, c.offset})) << c.input << ": " << result.error().message();
  }
}

TEST(CborDecode, NestingStopsAfter256Levels) {
  auto nested = [](std::size_t levels, std::uint8_t container) {
    std::vector<std::uint8_t> bytes(levels, container);
    bytes.push_back(0x00);
    return bytes;
  };
  for (std::uint8_t container : {std::uint8_t{0x81}, std::uint8_t{0xc1}, std::uint8_t{0x9f}}) {
    auto at_limit = nested(kMaxNesting, container);
    if (container == 0x9f) at_limit.insert(at_limit.end(), kMaxNesting, 0xff);
    EXPECT_TRUE(decode(at_limit).has_value()) << int{container};
    auto beyond = nested(kMaxNesting + 1, container);
    auto result = decode(beyond);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (DecodeError{DecodeError::Kind::TooDeep, kMaxNesting}));
    EXPECT_EQ(result.error().message(), "CBOR nesting deeper than 256 at byte 256");
  }
  // A map's keys and values count as one level below the map.
  auto in_map = nested(kMaxNesting - 1, 0x81);
  in_map.pop_back();
  in_map.insert(in_map.end(), {0xa1, 0x80, 0x00});
  EXPECT_FALSE(decode(in_map).has_value());
}

TEST(CborDecode, IgnoresBytesAfterTheFirstItem) {
  auto input = from_hex("8201020304ff");
  auto decoded = decode_prefix(input);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->length, 3u);
  EXPECT_EQ(decoded->value.items().size(), 2u);
}

TEST(CborDecode, DefiniteStringsBorrowTheInput) {
  auto input = from_hex("824401020304626869");
  auto value = decode(input);
  ASSERT_TRUE(value.has_value());
  auto bytes = value->items()[0].bytes();
  EXPECT_EQ(bytes.data(), input.data() + 2);
  EXPECT_EQ(bytes.size(), 4u);
  EXPECT_EQ(value->items()[1].text(), "hi");
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(value->items()[1].text().data()), input.data() + 7);
}

TEST(CborDecode, JoinedStringsOutliveTheirFirstHolder) {
  auto input = from_hex("5f42010243030405ff");
  std::optional<Value> copy;
  {
    auto value = decode(input);
    ASSERT_TRUE(value.has_value());
    copy = *value;
  }
  input.assign(input.size(), 0);
  EXPECT_EQ(to_hex(copy->bytes()), "0102030405");
}

TEST(CborDecode, MapsKeepEveryKeyTypeAndDuplicateInOrder) {
  auto input = from_hex("a501020103f604fb3ff8000000000000804106d80100");
  auto value = decode(input);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->map_size(), 5u);
  EXPECT_EQ(value->map_key(0).as_int64(), 1);
  EXPECT_EQ(value->map_value(0).as_int64(), 2);
  EXPECT_EQ(value->map_key(1).as_int64(), 1);
  EXPECT_EQ(value->map_value(1).as_int64(), 3);
  EXPECT_TRUE(value->map_key(2).is_null());
  EXPECT_EQ(value->map_key(3).float_value(), 1.5);
  EXPECT_TRUE(value->map_key(4).is_bytes());
  EXPECT_TRUE(value->map_value(4).is_tag());
  EXPECT_EQ(value->map_value(4).argument(), 1u);
}

TEST(CborDecode, IntegersAtTheEdgesOfSixtyFourBits) {
  struct Case {
    const char* input;
    Kind kind;
    std::uint64_t argument;
    std::optional<std::int64_t> as_int64;
  } cases[] = {
      {"1b7fffffffffffffff", Kind::Unsigned, 0x7fffffffffffffff, INT64_MAX},
      {"1b8000000000000000", Kind::Unsigned, 0x8000000000000000, std::nullopt},
      {"3b7fffffffffffffff", Kind::Negative, 0x7fffffffffffffff, INT64_MIN},
      {"3b8000000000000000", Kind::Negative, 0x8000000000000000, std::nullopt},
      {"3bffffffffffffffff", Kind::Negative, 0xffffffffffffffff, std::nullopt},
      {"20", Kind::Negative, 0, -1},
  };
  for (const auto& c : cases) {
    auto input = from_hex(c.input);
    auto value = decode(input);
    ASSERT_TRUE(value.has_value()) << c.input;
    EXPECT_EQ(value->kind(), c.kind) << c.input;
    EXPECT_EQ(value->argument(), c.argument) << c.input;
    EXPECT_EQ(value->as_int64(), c.as_int64) << c.input;
  }
}

TEST(CborDecode, FloatsOfEveryWidth) {
  struct Case {
    const char* input;
    double value;
  } cases[] = {
      {"f93c00", 1.0},  {"f90001", 5.960464477539063e-8}, {"f903ff", 6.097555160522461e-5},
      {"f9c400", -4.0}, {"fa47c35000", 100000.0},         {"fb3ff199999999999a", 1.1},
  };
  for (const auto& c : cases) {
    auto input = from_hex(c.input);
    auto value = decode(input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->float_value(), c.value) << c.input;
  }
  auto nan = from_hex("f97e00");
  EXPECT_TRUE(std::isnan(decode(nan)->float_value()));
}

}  // namespace
}  // namespace talvo::cbor
