#include <talvo/cbor/encode.h>

#include <bit>
#include <optional>

namespace talvo::cbor {
namespace {

constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;

constexpr std::uint8_t kHalfInfo = 25;
constexpr std::uint8_t kSingleInfo = 26;
constexpr std::uint8_t kDoubleInfo = 27;
constexpr std::uint8_t kTwoByteSimpleInfo = 24;

// The half-precision bits with exactly the value (and NaN payload) of `value`, if there are any.
std::optional<std::uint16_t> exact_half(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 63) << 15);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t mantissa = bits & ((1ULL << 52) - 1);
  constexpr std::uint64_t kLow42 = (1ULL << 42) - 1;
  if (exponent == 0x7ff) {  // infinity or NaN
    if ((mantissa & kLow42) != 0) return std::nullopt;
    return static_cast<std::uint16_t>(sign | 0x7c00 | (mantissa >> 42));
  }
  if (exponent == 0) {  // zero, or a double subnormal far below half's range
    if (mantissa != 0) return std::nullopt;
    return sign;
  }
  const int e = exponent - 1023;
  if (e >= -14 && e <= 15) {
    if ((mantissa & kLow42) != 0) return std::nullopt;
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 42));
  }
  if (e >= -24 && e < -14) {  // a half subnormal: m × 2^-24 with m < 1024
    const std::uint64_t significand = (1ULL << 52) | mantissa;
    const int shift = 28 - e;
    if ((significand & ((1ULL << shift) - 1)) != 0) return std::nullopt;
    return static_cast<std::uint16_t>(sign | (significand >> shift));
  }
  return std::nullopt;
}

}  // namespace

void Encoder::head(std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  auto put = [&](std::uint8_t info, int width) {
    out_.push_back(static_cast<std::uint8_t>(initial | info));
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
      out_.push_back(static_cast<std::uint8_t>(argument >> shift));
  };
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(initial | argument));
  } else if (argument <= 0xff) {
    put(24, 1);
  } else if (argument <= 0xffff) {
    put(25, 2);
  } else if (argument <= 0xffffffff) {
    put(26, 4);
  } else {
    put(27, 8);
  }
}

Encoder& Encoder::unsigned_integer(std::uint64_t value) {
  head(kMajorUnsigned, value);
  return *this;
}

Encoder& Encoder::negative_integer(std::uint64_t argument) {
  head(kMajorNegative, argument);
  return *this;
}

Encoder& Encoder::integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  return negative_integer(static_cast<std::uint64_t>(-(value + 1)));
}

Encoder& Encoder::bytes(std::span<const std::uint8_t> contents) {
  head(kMajorBytes, contents.size());
  out_.insert(out_.end(), contents.begin(), contents.end());
  return *this;
}

Encoder& Encoder::text(std::string_view contents) {
  head(kMajorText, contents.size());
  out_.insert(out_.end(), contents.begin(), contents.end());
  return *this;
}

Encoder& Encoder::array(std::size_t count) {
  head(kMajorArray, count);
  return *this;
}

Encoder& Encoder::map(std::size_t count) {
  head(kMajorMap, count);
  return *this;
}

Encoder& Encoder::tag(std::uint64_t number) {
  head(kMajorTag, number);
  return *this;
}

Encoder& Encoder::simple(std::uint8_t value) {
  if (value < kTwoByteSimpleInfo) {
    head(kMajorSimple, value);
  } else {
    out_.push_back(static_cast<std::uint8_t>(kMajorSimple << 5 | kTwoByteSimpleInfo));
    out_.push_back(value);
  }
  return *this;
}

Encoder& Encoder::boolean(bool value) { return simple(value ? kSimpleTrue : kSimpleFalse); }

Encoder& Encoder::null() { return simple(kSimpleNull); }

Encoder& Encoder::floating(double value) {
  auto put = [&](std::uint8_t info, std::uint64_t bits, int width) {
    out_.push_back(static_cast<std::uint8_t>(kMajorSimple << 5 | info));
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  };
  if (auto half = exact_half(value)) {
    put(kHalfInfo, *half, 2);
    return *this;
  }
  const auto single = static_cast<float>(value);
  if (std::bit_cast<std::uint64_t>(static_cast<double>(single)) == std::bit_cast<std::uint64_t>(value)) {
    put(kSingleInfo, std::bit_cast<std::uint32_t>(single), 4);
  } else {
    put(kDoubleInfo, std::bit_cast<std::uint64_t>(value), 8);
  }
  return *this;
}

Encoder& Encoder::value(const Value& item) {
  switch (item.kind()) {
    case Kind::Unsigned: return unsigned_integer(item.argument());
    case Kind::Negative: return negative_integer(item.argument());
    case Kind::Bytes: return bytes(item.bytes());
    case Kind::Text: return text(item.text());
    case Kind::Array:
      array(item.items().size());
      for (const Value& child : item.items()) value(child);
      return *this;
    case Kind::Map:
      map(item.map_size());
      for (std::size_t i = 0; i < item.map_size(); ++i) value(item.map_key(i)).value(item.map_value(i));
      return *this;
    case Kind::Tag: tag(item.argument()); return value(item.tagged());
    case Kind::Simple: return simple(static_cast<std::uint8_t>(item.argument()));
    case Kind::Float: return floating(item.float_value());
  }
  return *this;
}

std::vector<std::uint8_t> encode(const Value& item) {
  Encoder encoder;
  encoder.value(item);
  return encoder.take();
}

}  // namespace talvo::cbor
