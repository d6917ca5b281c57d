// The validator and the encoder at every boundary of the encoding, then against a reference
// decoder written here on another route: the bit patterns of the encoding first, the shortest
// form and the scalar range checked on the decoded value afterwards (the library checks byte
// ranges instead).
#include <talvo/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace talvo {
namespace {

using namespace std::string_view_literals;

struct Decoded {
  char32_t value;
  std::size_t length;
};

std::optional<Decoded> reference_decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  std::size_t length = 0;
  char32_t value = 0;
  if ((byte(0) & 0x80) == 0) {
    length = 1, value = byte(0);
  } else if ((byte(0) & 0xE0) == 0xC0) {
    length = 2, value = byte(0) & 0x1F;
  } else if ((byte(0) & 0xF0) == 0xE0) {
    length = 3, value = byte(0) & 0x0F;
  } else if ((byte(0) & 0xF8) == 0xF0) {
    length = 4, value = byte(0) & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  const std::size_t shortest = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || shortest != length) return std::nullopt;
  return Decoded{value, length};
}

bool reference_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = reference_decode(text, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

TEST(Utf8, ValidatorAtEveryBoundaryAndMalformedForm) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {""sv, true},
      {"\x00"sv, true},
      {"\x7F"sv, true},
      {"\xC2\x80"sv, true},                   // U+0080
      {"\xDF\xBF"sv, true},                   // U+07FF
      {"\xE0\xA0\x80"sv, true},               // U+0800
      {"\xED\x9F\xBF"sv, true},               // U+D7FF
      {"\xEE\x80\x80"sv, true},               // U+E000
      {"\xEF\xBF\xBF"sv, true},               // U+FFFF
      {"\xF0\x90\x80\x80"sv, true},           // U+10000
      {"\xF4\x8F\xBF\xBF"sv, true},           // U+10FFFF
      {"\xF4\x90\x80\x80"sv, false},          // U+110000
      {"\xED\xA0\x80"sv, false},              // U+D800
      {"\xED\xBF\xBF"sv, false},              // U+DFFF
      {"\xED\xA0\x80\xED\xB0\x80"sv, false},  // a surrogate pair spelled out
      {"\xC0\x80"sv, false},                  // overlong U+0000
      {"\xC1\xBF"sv, false},                  // overlong U+007F
      {"\xE0\x80\x80"sv, false},              // overlong U+0000
      {"\xE0\x9F\xBF"sv, false},              // overlong U+07FF
      {"\xF0\x80\x80\x80"sv, false},          // overlong U+0000
      {"\xF0\x8F\xBF\xBF"sv, false},          // overlong U+FFFF
      {"\xC2"sv, false},
      {"\xE0\xA0"sv, false},
      {"\xF0\x90\x80"sv, false},
      {"a\xF4\x8F\xBF"sv, false},
      {"\xE0\xA0\x61"sv, false},
      {"\xC2\x41"sv, false},
      {"\xE1\x80\x41"sv, false},
      {"\xF1\x80\x80\xC0"sv, false},
      {"\x80"sv, false},
      {"\xBF"sv, false},
      {"\xC2\x80\x80"sv, false},
      {"\xF5\x80\x80\x80"sv, false},
      {"\xF7\xBF\xBF\xBF"sv, false},
      {"\xF8\x88\x80\x80\x80"sv, false},
      {"\xFE"sv, false},
      {"\xFF"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << hex(c.bytes);
    ASSERT_EQ(reference_valid(c.bytes), c.valid) << hex(c.bytes);  // the reference agrees with the table
    const std::string ascii(37, 'x');
    for (std::size_t at : {0, 1, 15, 16, 17, 31, 32, 37}) {
      std::string placed = ascii;
      placed.insert(at, c.bytes);
      EXPECT_EQ(is_valid_utf8(placed), c.valid) << hex(c.bytes) << " at " << at;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(is_valid_utf8(bytes), c.valid) << hex(c.bytes);
  }
}

TEST(Utf8, SequencesAreWholeOrTheirMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a\x80"sv, 1, true},
      {"\xC2\x80\x80"sv, 2, true},
      {"\xF4\x8F\xBF\xBFz"sv, 4, true},
      {"\x80"sv, 1, false},
      {"\xC1\xBF"sv, 1, false},
      {"\xC2\x41"sv, 1, false},
      {"\xE0\x80\x80"sv, 1, false},
      {"\xE0\xA0"sv, 2, false},
      {"\xE1\x80\x41"sv, 2, false},
      {"\xED\xA0\x80"sv, 1, false},
      {"\xF0\x90\x80"sv, 3, false},
      {"\xF0\x90\x80\xC0"sv, 3, false},
      {"\xF4\x90\x80\x80"sv, 1, false},
      {"\xF5\x80"sv, 1, false},
      {"\xFF"sv, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Sequence sequence = utf8_sequence(c.bytes);
    EXPECT_EQ(sequence.length, c.length) << hex(c.bytes);
    EXPECT_EQ(sequence.valid, c.valid) << hex(c.bytes);
  }
}

TEST(Utf8, EncoderAtEveryLengthBoundary) {
  struct Case {
    char32_t value;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x0, "\x00"sv},
      {0x7F, "\x7F"sv},
      {0x80, "\xC2\x80"sv},
      {0x7FF, "\xDF\xBF"sv},
      {0x800, "\xE0\xA0\x80"sv},
      {0xD7FF, "\xED\x9F\xBF"sv},
      {0xE000, "\xEE\x80\x80"sv},
      {0xFFFF, "\xEF\xBF\xBF"sv},
      {0x10000, "\xF0\x90\x80\x80"sv},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_utf8(c.value), c.bytes) << std::hex << static_cast<std::uint32_t>(c.value);
    EXPECT_EQ(utf8_length(c.value), c.bytes.size());
    std::string out = "a";
    append_utf8(out, c.value);
    EXPECT_EQ(out, "a" + std::string(c.bytes));
  }
  EXPECT_FALSE(is_scalar_value(0xD800));
  EXPECT_FALSE(is_scalar_value(0xDFFF));
  EXPECT_FALSE(is_scalar_value(0x110000));
  EXPECT_TRUE(is_scalar_value(0x10FFFF));
}

TEST(Utf8DeathTest, EncodingAValueThatIsNoScalarValueStopsTheProcess) {
  EXPECT_DEATH(encode_utf8(0xD800), "talvo-clientd: internal error: no UTF-8 form for U\\+D800");
  EXPECT_DEATH(encode_utf8(0x110000), "no UTF-8 form for U\\+110000");
}

TEST(Utf8, EveryScalarValueRoundTripsAndNoSurrogateIsAccepted) {
  std::string all;
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (c >= kFirstSurrogate && c <= kLastSurrogate) {
      const char spelled[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
      ASSERT_FALSE(is_valid_utf8(std::string_view(spelled, 3))) << std::hex << static_cast<std::uint32_t>(c);
      continue;
    }
    const std::string encoded = encode_utf8(c);
    auto decoded = reference_decode(encoded, 0);
    ASSERT_TRUE(decoded && decoded->value == c && decoded->length == encoded.size())
        << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_TRUE(is_valid_utf8(encoded)) << std::hex << static_cast<std::uint32_t>(c);
    all += encoded;
  }
  EXPECT_TRUE(is_valid_utf8(all));
  all.pop_back();
  EXPECT_FALSE(is_valid_utf8(all));
}

TEST(Utf8, AgreesWithTheReferenceOnEveryStringOfUpToTwoBytesAndEveryThreeByteOneFromE0ToEF) {
  for (unsigned a = 0; a < 256; ++a) {
    const char one[] = {static_cast<char>(a)};
    ASSERT_EQ(is_valid_utf8(std::string_view(one, 1)), reference_valid(std::string_view(one, 1))) << a;
    for (unsigned b = 0; b < 256; ++b) {
      const char two[] = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(is_valid_utf8(std::string_view(two, 2)), reference_valid(std::string_view(two, 2))) << a << " " << b;
      if (a < 0xE0 || a > 0xEF) continue;
      for (unsigned c = 0; c < 256; ++c) {
        const char three[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        ASSERT_EQ(is_valid_utf8(std::string_view(three, 3)), reference_valid(std::string_view(three, 3)))
            << hex(std::string_view(three, 3));
      }
    }
  }
}

char32_t random_scalar_value(std::mt19937& rng, char32_t at_least) {
  while (true) {
    const char32_t c = at_least + rng() % (kMaxCodePoint + 1 - at_least);
    if (is_scalar_value(c)) return c;
  }
}

// Random texts of the pieces that meet the validator's paths: ASCII runs across the 16-byte
// blocks, well-formed sequences near the boundaries, lone lead and continuation bytes, cut-off
// sequences and bytes drawn at random.
std::string random_text(std::mt19937& rng) {
  static constexpr char32_t kNearBoundaries[] = {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  std::string out;
  const unsigned pieces = rng() % 8;
  for (unsigned i = 0; i < pieces; ++i) {
    switch (rng() % 6) {
      case 0: out.append(rng() % 40, static_cast<char>('!' + rng() % 90)); break;
      case 1: out += encode_utf8(kNearBoundaries[rng() % std::size(kNearBoundaries)]); break;
      case 2: out += encode_utf8(random_scalar_value(rng, 0)); break;
      case 3: {
        const std::string whole = encode_utf8(random_scalar_value(rng, 0x80));
        out += whole.substr(0, 1 + rng() % (whole.size() - 1));
        break;
      }
      case 4: out += static_cast<char>(0x80 + rng() % 0x80); break;
      default: out += static_cast<char>(rng() % 256); break;
    }
  }
  return out;
}

TEST(Utf8, AgreesWithTheReferenceOnRandomTexts) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200000; ++round) {
    const std::string text = random_text(rng);
    ASSERT_EQ(is_valid_utf8(text), reference_valid(text)) << hex(text);
    for (std::size_t at = 0; at < text.size();) {
      const Utf8Sequence sequence = utf8_sequence(std::string_view(text).substr(at));
      const auto decoded = reference_decode(text, at);
      ASSERT_EQ(sequence.valid, decoded.has_value()) << hex(text) << " at " << at;
      if (decoded) {
        ASSERT_EQ(sequence.length, decoded->length) << hex(text) << " at " << at;
      }
      at += sequence.length;
    }
  }
}

}  // namespace
}  // namespace talvo
