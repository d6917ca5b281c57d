// The CBOR encoder (RFC 8949): definite lengths only and the shortest head for every argument.
// Floats take the shortest of half, single and double precision that keeps their exact bits.
#pragma once

#include <talvo/cbor/value.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace talvo::cbor {

// Appends items one head at a time. The caller writes exactly `count` items after array(count)
// and 2 × `count` after map(count); the encoder does not check this.
class Encoder {
 public:
  Encoder& unsigned_integer(std::uint64_t value);
  // The negative integer -1 - argument.
  Encoder& negative_integer(std::uint64_t argument);
  Encoder& integer(std::int64_t value);
  Encoder& bytes(std::span<const std::uint8_t> contents);
  // Precondition: `contents` is valid UTF-8.
  Encoder& text(std::string_view contents);
  Encoder& array(std::size_t count);
  Encoder& map(std::size_t count);
  Encoder& tag(std::uint64_t number);
  // Precondition: `value` is not 24 to 31, which CBOR reserves.
  Encoder& simple(std::uint8_t value);
  Encoder& boolean(bool value);
  Encoder& null();
  Encoder& floating(double value);
  // A whole value and its children.
  Encoder& value(const Value& item);

  const std::vector<std::uint8_t>& output() const noexcept { return out_; }
  std::vector<std::uint8_t> take() noexcept { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t argument);
  std::vector<std::uint8_t> out_;
};

// The encoding of `item` and its children.
std::vector<std::uint8_t> encode(const Value& item);

}  // namespace talvo::cbor
