// One decoded (or to-be-encoded) CBOR data item (RFC 8949) and its children.
//
// Byte and text strings either borrow their contents or own them. The decoder borrows the
// contents of every definite-length string from its input, so `bytes()` of such an item is the
// exact span of the input that held them (COSE re-uses protected header bytes as received); the
// input must outlive the value then. Indefinite-length strings are joined into owned storage.
// Copies share owned contents, which are never modified.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::cbor {

enum class Kind : std::uint8_t {
  Unsigned,  // major type 0
  Negative,  // major type 1: the value -1 - argument()
  Bytes,     // major type 2
  Text,      // major type 3, valid UTF-8
  Array,     // major type 4
  Map,       // major type 5: entries in the order received, duplicates kept
  Tag,       // major type 6: a tag number and one tagged item
  Simple,    // major type 7 simple values: false 20, true 21, null 22, undefined 23, others
  Float,     // major type 7 half, single and double precision, held as double
};

// Simple values of major type 7 with a name.
inline constexpr std::uint8_t kSimpleFalse = 20;
inline constexpr std::uint8_t kSimpleTrue = 21;
inline constexpr std::uint8_t kSimpleNull = 22;
inline constexpr std::uint8_t kSimpleUndefined = 23;

class Value {
 public:
  static Value unsigned_integer(std::uint64_t value);
  // The negative integer -1 - argument (so argument 0 is -1, argument 2^64-1 is -2^64).
  static Value negative_integer(std::uint64_t argument);
  // Unsigned for value >= 0, negative otherwise.
  static Value integer(std::int64_t value);
  static Value bytes(std::vector<std::uint8_t> contents);
  // Borrows `contents`; the caller keeps them alive as long as the value and its copies.
  static Value bytes_view(std::span<const std::uint8_t> contents);
  // Precondition: `contents` is valid UTF-8 (the decoder checks this; the encoder trusts it).
  static Value text(std::string contents);
  static Value text_view(std::string_view contents);
  static Value array(std::vector<Value> items);
  static Value map(std::vector<std::pair<Value, Value>> entries);
  static Value tag(std::uint64_t number, Value content);
  // Precondition: `value` is not 24 to 31, which CBOR reserves.
  static Value simple(std::uint8_t value);
  static Value boolean(bool value) { return simple(value ? kSimpleTrue : kSimpleFalse); }
  static Value null() { return simple(kSimpleNull); }
  static Value undefined() { return simple(kSimpleUndefined); }
  static Value floating(double value);

  Kind kind() const noexcept { return kind_; }
  bool is_unsigned() const noexcept { return kind_ == Kind::Unsigned; }
  bool is_integer() const noexcept { return kind_ == Kind::Unsigned || kind_ == Kind::Negative; }
  bool is_bytes() const noexcept { return kind_ == Kind::Bytes; }
  bool is_text() const noexcept { return kind_ == Kind::Text; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_map() const noexcept { return kind_ == Kind::Map; }
  bool is_tag() const noexcept { return kind_ == Kind::Tag; }
  bool is_null() const noexcept { return kind_ == Kind::Simple && argument_ == kSimpleNull; }

  // Unsigned: the value; Negative: n of -1 - n; Tag: the tag number; Simple: the simple value.
  // 0 for the other kinds.
  std::uint64_t argument() const noexcept { return argument_; }
  // The integer when it is an integer that fits in 64 signed bits, else nothing.
  std::optional<std::int64_t> as_int64() const noexcept;

  // Contents of a byte string (empty for other kinds).
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  // Contents of a text string (empty for other kinds).
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  // Items of an array (empty for other kinds).
  std::span<const Value> items() const noexcept;
  // Entries of a map, in the order received (0 and no entries for other kinds).
  std::size_t map_size() const noexcept { return kind_ == Kind::Map ? children_.size() / 2 : 0; }
  const Value& map_key(std::size_t index) const { return children_[2 * index]; }
  const Value& map_value(std::size_t index) const { return children_[2 * index + 1]; }
  // The tagged item. Precondition: is_tag().
  const Value& tagged() const { return children_.front(); }
  double float_value() const noexcept { return float_; }

  // Structural equality; floats compare by their bit patterns (so NaN equals the same NaN).
  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t argument_ = 0;
  double float_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const std::string> owned_;  // contents of a string that does not borrow
  std::vector<Value> children_;               // array items, map keys and values alternating, or the tagged item
};

}  // namespace talvo::cbor
