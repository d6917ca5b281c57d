#include <talvo/protocol/types.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace talvo::protocol {
namespace {

const std::string k64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Hash32 expected_key() {
  Hash32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  return out;
}

TEST(Deployment, TextIsChainColonVault) {
  EXPECT_EQ((Deployment{1, Address{}}.text()), "1:0x0000000000000000000000000000000000000000");
  Address vault{};
  vault[0] = 0xAB;
  vault[19] = 0x0C;
  EXPECT_EQ((Deployment{18446744073709551615ull, vault}.text()),
            "18446744073709551615:0xab0000000000000000000000000000000000000c");
}

TEST(Hex, LowerCaseEncodingAndAddressText) {
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  Address all_ff;
  all_ff.fill(0xff);
  EXPECT_EQ(format_address(all_ff), "0x" + std::string(40, 'f'));
  EXPECT_EQ(format_address(Address{}), "0x" + std::string(40, '0'));
}

TEST(FixedHex, ThreeParsersOnOneTable) {
  struct Case {
    std::string text;
    bool hash32;  // parse_hash32_hex accepts
    bool key32;   // parse_key32_hex accepts
  };
  std::string upper = k64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = k64;
  mixed[20] = 'A';
  mixed[21] = 'B';
  const Case cases[] = {
      {k64, true, true},
      {"0x" + k64, true, true},
      {upper, true, true},
      {"0x" + upper, true, true},
      {"0X" + k64, false, false},
      {"  " + k64 + "\n", true, false},
      {"\u3000" + k64 + "\u00a0", true, false},  // Unicode white space
      {"0x", false, false},
      {"", false, false},
      {k64.substr(0, 63), false, false},
      {k64.substr(0, 62), false, false},
      {k64 + "00", false, false},
      {k64.substr(0, 63) + "g", false, false},
      {"0x0x" + k64.substr(0, 62), false, false},
      {"\xff" + k64.substr(0, 63), false, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hash = parse_hash32_hex(c.text);
    EXPECT_EQ(hash.has_value(), c.hash32);
    if (hash) {
      EXPECT_EQ(*hash, expected_key());
    }
    auto key = parse_key32_hex(c.text, "key");
    EXPECT_EQ(key.has_value(), c.key32);
    if (key) {
      EXPECT_EQ(*key, expected_key());
    }
    if (!key) {
      EXPECT_EQ(key.error().display(), "malformed hex: key");
    }
  }
  EXPECT_TRUE(parse_key32_hex(mixed, "key"));
}

TEST(FixedHex, Hash48NeedsExactly48Bytes) {
  std::string h96(96, 'a');
  EXPECT_TRUE(parse_hash48_hex(h96));
  EXPECT_TRUE(parse_hash48_hex(" 0x" + h96 + " "));
  EXPECT_FALSE(parse_hash48_hex(h96 + "aa"));
  EXPECT_FALSE(parse_hash48_hex(h96.substr(2)));
  EXPECT_FALSE(parse_hash48_hex(k64));
  EXPECT_FALSE(parse_hash48_hex("0X" + h96));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_lower(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomNonce, DrawsFreshBytes) { EXPECT_NE(random_nonce(), random_nonce()); }

TEST(Base64, CanonicalOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYmFy", std::string("foobar")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg=", std::nullopt},         // missing pad
      {"Zg", std::nullopt},          // no padding at all
      {"Zm9v\nYmFy", std::nullopt},  // line break
      {"Zm9v YmFy", std::nullopt},
      {"Zh==", std::nullopt},      // non-zero unused bits in the last symbol
      {"Zm9=", std::nullopt},      // same with one pad
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm9v-_==", std::nullopt},  // URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = decode_base64(c.text);
    ASSERT_EQ(out.has_value(), c.decoded.has_value());
    if (out) {
      EXPECT_EQ(std::string(out->begin(), out->end()), *c.decoded);
    }
  }
}

TEST(Base64, EncodeRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(i * 7));
    auto back = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
}

TEST(TrimUnicodeWhitespace, RemovesOnlyWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n\v\f\u0085x y\u2028\u205f"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx"), "\u200bx");    // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace("\xe3\x80"), "\xe3\x80");  // a truncated U+3000 stays
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

}  // namespace
}  // namespace talvo::protocol
