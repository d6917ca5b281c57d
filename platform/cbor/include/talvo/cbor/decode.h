// The CBOR decoder (RFC 8949): every major type, definite and indefinite lengths, tags, simple
// values and floats. Text strings must be valid UTF-8; map keys may be of any type and are kept
// in the order received, duplicates included. Tags are kept as they are, without checking their
// contents. Non-shortest heads are accepted (they are well-formed).
#pragma once

#include <talvo/cbor/value.h>
#include <talvo/expected.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace talvo::cbor {

// Arrays, maps and tags nest at most this deep; the item at the top is level 1.
inline constexpr std::size_t kMaxNesting = 256;

struct DecodeError {
  enum class Kind {
    Truncated,        // the input ends inside an item
    ReservedHead,     // additional information 28 to 30, or an indefinite length where none is allowed
    UnexpectedBreak,  // a break byte (0xFF) outside an indefinite-length item
    BadChunk,         // an indefinite-length string chunk of another type, or itself indefinite
    InvalidUtf8,      // a text string (or one chunk of it) that is not valid UTF-8
    InvalidSimple,    // a two-byte simple value below 32
    TooDeep,          // nesting beyond kMaxNesting
  };
  Kind kind;
  std::size_t offset;  // where in the input the fault was found

  // For example "truncated CBOR item at byte 12".
  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

struct Decoded {
  Value value;
  std::size_t length;  // how many input bytes the item took
};

// Decodes the first complete item of `input`; the bytes after it are not looked at. Definite-length
// strings in the result borrow from `input`, which must outlive the value. Fails with DecodeError
// on any malformed or truncated item, including an empty input. Work and memory are bounded by
// the input's size: lengths are never trusted beyond the bytes present.
talvo::expected<Decoded, DecodeError> decode_prefix(std::span<const std::uint8_t> input);

// decode_prefix without the length.
talvo::expected<Value, DecodeError> decode(std::span<const std::uint8_t> input);

}  // namespace talvo::cbor
