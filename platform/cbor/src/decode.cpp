#include <talvo/cbor/decode.h>

#include <talvo/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace talvo::cbor {
namespace {

constexpr std::uint8_t kBreakByte = 0xFF;
constexpr std::uint8_t kIndefiniteInfo = 31;
constexpr std::uint8_t kOneByteArgument = 24;
constexpr std::uint8_t kFirstReservedInfo = 28;
constexpr std::uint8_t kFirstTwoByteSimple = 32;

enum Major : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimpleOrFloat = 7,
};

struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;
  std::uint64_t argument = 0;
  bool indefinite = false;
  std::size_t offset = 0;
};

double half_to_double(std::uint16_t half) {
  const bool negative = (half & 0x8000) != 0;
  const int exponent = (half >> 10) & 0x1f;
  const std::uint64_t mantissa = half & 0x3ff;
  if (exponent == 0x1f) {
    // Infinity or NaN: keep the payload bits exactly, so that encoding can give them back.
    std::uint64_t bits = (negative ? 1ULL << 63 : 0) | (0x7ffULL << 52) | (mantissa << 42);
    return std::bit_cast<double>(bits);
  }
  double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                                   : std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
  return negative ? -magnitude : magnitude;
}

class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> input) : in_(input) {}

  std::size_t position() const { return pos_; }

  // One item whose containers, if any, sit at nesting level `level` + 1.
  talvo::expected<Value, DecodeError> item(std::size_t level) {
    auto head = read_head();
    if (!head) return talvo::unexpected(head.error());
    const Head& h = *head;
    switch (h.major) {
      case kUnsigned: return Value::unsigned_integer(h.argument);
      case kNegative: return Value::negative_integer(h.argument);
      case kBytes:
      case kText: return string(h);
      case kArray:
      case kMap:
      case kTag:
        if (level + 1 > kMaxNesting) return fail(DecodeError::Kind::TooDeep, h.offset);
        if (h.major == kArray) return array(h, level + 1);
        if (h.major == kMap) return map(h, level + 1);
        return tag(h, level + 1);
      default: return simple_or_float(h);
    }
  }

 private:
  static talvo::unexpected<DecodeError> fail(DecodeError::Kind kind, std::size_t offset) {
    return talvo::unexpected(DecodeError{kind, offset});
  }

  std::size_t remaining() const { return in_.size() - pos_; }
  // Inside an indefinite-length item: true (and the break consumed) when the item ends here.
  talvo::expected<bool, DecodeError> take_break() {
    if (pos_ >= in_.size()) return fail(DecodeError::Kind::Truncated, pos_);
    if (in_[pos_] != kBreakByte) return false;
    ++pos_;
    return true;
  }

  talvo::expected<Head, DecodeError> read_head() {
    Head h;
    h.offset = pos_;
    if (pos_ >= in_.size()) return fail(DecodeError::Kind::Truncated, pos_);
    const std::uint8_t initial = in_[pos_++];
    h.major = initial >> 5;
    h.info = initial & 0x1f;
    if (h.info < kOneByteArgument) {
      h.argument = h.info;
    } else if (h.info < kFirstReservedInfo) {
      const std::size_t width = std::size_t{1} << (h.info - kOneByteArgument);
      if (remaining() < width) return fail(DecodeError::Kind::Truncated, h.offset);
      for (std::size_t i = 0; i < width; ++i) h.argument = h.argument << 8 | in_[pos_++];
    } else if (h.info < kIndefiniteInfo) {
      return fail(DecodeError::Kind::ReservedHead, h.offset);
    } else if (h.major == kSimpleOrFloat) {
      return fail(DecodeError::Kind::UnexpectedBreak, h.offset);
    } else if (h.major == kUnsigned || h.major == kNegative || h.major == kTag) {
      return fail(DecodeError::Kind::ReservedHead, h.offset);
    } else {
      h.indefinite = true;
    }
    return h;
  }

  // The next `length` bytes, checked as UTF-8 for text.
  talvo::expected<std::span<const std::uint8_t>, DecodeError> contents(std::uint8_t major, std::uint64_t length,
                                                                       std::size_t head_offset) {
    if (length > remaining()) return fail(DecodeError::Kind::Truncated, head_offset);
    auto span = in_.subspan(pos_, static_cast<std::size_t>(length));
    if (major == kText && !talvo::is_valid_utf8(span)) return fail(DecodeError::Kind::InvalidUtf8, pos_);
    pos_ += span.size();
    return span;
  }

  talvo::expected<Value, DecodeError> string(const Head& h) {
    if (!h.indefinite) {
      auto span = contents(h.major, h.argument, h.offset);
      if (!span) return talvo::unexpected(span.error());
      if (h.major == kBytes) return Value::bytes_view(*span);
      return Value::text_view({reinterpret_cast<const char*>(span->data()), span->size()});
    }
    // Each chunk is a definite-length string of the same major type; text chunks are each valid UTF-8.
    std::string joined;
    while (true) {
      auto done = take_break();
      if (!done) return talvo::unexpected(done.error());
      if (*done) break;
      auto chunk = read_head();
      if (!chunk) return talvo::unexpected(chunk.error());
      if (chunk->major != h.major || chunk->indefinite) return fail(DecodeError::Kind::BadChunk, chunk->offset);
      auto span = contents(h.major, chunk->argument, chunk->offset);
      if (!span) return talvo::unexpected(span.error());
      joined.append(reinterpret_cast<const char*>(span->data()), span->size());
    }
    if (h.major == kText) return Value::text(std::move(joined));
    return Value::bytes(std::vector<std::uint8_t>(joined.begin(), joined.end()));
  }

  talvo::expected<Value, DecodeError> array(const Head& h, std::size_t level) {
    std::vector<Value> items;
    if (h.indefinite) {
      while (true) {
        auto done = take_break();
        if (!done) return talvo::unexpected(done.error());
        if (*done) break;
        auto next = item(level);
        if (!next) return talvo::unexpected(next.error());
        items.push_back(std::move(*next));
      }
      return Value::array(std::move(items));
    }
    // Every item takes at least one byte, so a claimed count beyond the input is never reserved.
    items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.argument, remaining())));
    for (std::uint64_t i = 0; i < h.argument; ++i) {
      auto next = item(level);
      if (!next) return talvo::unexpected(next.error());
      items.push_back(std::move(*next));
    }
    return Value::array(std::move(items));
  }

  talvo::expected<Value, DecodeError> map(const Head& h, std::size_t level) {
    std::vector<std::pair<Value, Value>> entries;
    auto entry = [&]() -> talvo::expected<void, DecodeError> {
      auto key = item(level);
      if (!key) return talvo::unexpected(key.error());
      auto value = item(level);
      if (!value) return talvo::unexpected(value.error());
      entries.emplace_back(std::move(*key), std::move(*value));
      return {};
    };
    if (h.indefinite) {
      while (true) {
        auto done = take_break();
        if (!done) return talvo::unexpected(done.error());
        if (*done) break;
        if (auto ok = entry(); !ok) return talvo::unexpected(ok.error());
      }
      return Value::map(std::move(entries));
    }
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.argument, remaining() / 2)));
    for (std::uint64_t i = 0; i < h.argument; ++i) {
      if (auto ok = entry(); !ok) return talvo::unexpected(ok.error());
    }
    return Value::map(std::move(entries));
  }

  talvo::expected<Value, DecodeError> tag(const Head& h, std::size_t level) {
    auto content = item(level);
    if (!content) return talvo::unexpected(content.error());
    return Value::tag(h.argument, std::move(*content));
  }

  talvo::expected<Value, DecodeError> simple_or_float(const Head& h) {
    switch (h.info) {
      case 24:
        if (h.argument < kFirstTwoByteSimple) return fail(DecodeError::Kind::InvalidSimple, h.offset);
        return Value::simple(static_cast<std::uint8_t>(h.argument));
      case 25: return Value::floating(half_to_double(static_cast<std::uint16_t>(h.argument)));
      case 26:
        return Value::floating(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h.argument))));
      case 27: return Value::floating(std::bit_cast<double>(h.argument));
      default: return Value::simple(h.info);
    }
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string DecodeError::message() const {
  std::string text;
  switch (kind) {
    case Kind::Truncated: text = "truncated CBOR item"; break;
    case Kind::ReservedHead: text = "reserved CBOR head"; break;
    case Kind::UnexpectedBreak: text = "unexpected CBOR break"; break;
    case Kind::BadChunk: text = "malformed CBOR string chunk"; break;
    case Kind::InvalidUtf8: text = "CBOR text is not valid UTF-8"; break;
    case Kind::InvalidSimple: text = "malformed CBOR simple value"; break;
    case Kind::TooDeep: text = "CBOR nesting deeper than " + std::to_string(kMaxNesting); break;
  }
  return text + " at byte " + std::to_string(offset);
}

talvo::expected<Decoded, DecodeError> decode_prefix(std::span<const std::uint8_t> input) {
  Parser parser(input);
  auto value = parser.item(0);
  if (!value) return talvo::unexpected(value.error());
  return Decoded{std::move(*value), parser.position()};
}

talvo::expected<Value, DecodeError> decode(std::span<const std::uint8_t> input) {
  auto decoded = decode_prefix(input);
  if (!decoded) return talvo::unexpected(decoded.error());
  return std::move(decoded->value);
}

}  // namespace talvo::cbor
