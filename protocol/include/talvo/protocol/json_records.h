// Strict JSON records: the reader behind the price list, the state file, the gateway's error body
// and the TDX event log.
//
// A document is read the way the gateway's own tooling reads it (serde_json), so that both sides
// accept and refuse the same texts with the same messages:
// - records are read in document order; the first fault in document order, whether a syntax
//   error or a bad value, is the one reported;
// - keys a record does not define are skipped (their values must still be well-formed JSON); a
//   defined key given twice is "duplicate field `k`"; required keys that are missing are reported
//   at the closing brace, in declared order, as "missing field `k`";
// - a value of the wrong kind is "invalid type: {found}, expected {what}", an out-of-range number
//   "invalid value: {found}, expected {what}", a short array form "invalid length {n}, expected
//   {what}", an unknown tag "unknown variant `v`, expected {list}";
// - integers from 0 to 2^64 - 1 are exact; larger integers read as floating point, so they are
//   refused wherever an integer is expected;
// - nesting deeper than kMaxJsonNesting levels is "recursion limit exceeded";
// - only space, tab, line feed and carriage return may follow the value ("trailing characters").
//
// Positions. Every message ends in " at line {l} column {c}": the line is 1-based; the column
// counts the bytes of that line up to and including the byte the reader stood on, so a fault at
// the first byte is column 1 and a fault at the end of input points at the last byte read (an
// empty document is line 1 column 0). Where the reader stands:
// - syntax errors: the offending byte (for "trailing characters" the first stray byte);
// - a scalar of the wrong kind or range, an unknown variant: the last byte of that value; an
//   object or array of the wrong kind: the byte before its opening bracket (it is not entered);
// - "missing field", "invalid length" and every fault found in values held back until the
//   closing brace: that closing brace;
// - "duplicate field": the end of the repeated key, after any white space that follows it;
// - faults raised after a value was read whole (an amount that breaks its rule, a custom
//   message): after the value and the white space that follows it, or on the closing bracket of
//   the enclosing object or array when that comes next (in an array, a comma that comes next and
//   the white space after it are passed too).
// serde_json itself stops at 128 nested levels; here 128 levels are read and the 129th is refused.
//
// Writing a record reader: give the type a `ReadStatus read_value(Reader&, T&)` in the type's own
// namespace (it is found by argument-dependent lookup, so not in an anonymous namespace when the
// type is not in one) and build it from read_record with Field::required / Field::optional, or
// from read_object with held-back values and read_held_record for keys that can only be judged at
// the closing brace. Then read_json<T>(bytes) reads a whole document.
#pragma once

#include <talvo/expected.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::protocol {

// Objects and arrays nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonNesting = 128;

// A document that did not read into its records.
struct RecordError {
  std::string message;     // for example "missing field `imr`"
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes of the line up to the reader's position

  // "{message} at line {line} column {column}".
  std::string display() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// A fault met while reading, not yet placed in the document. Faults raised on a value carry the
// value's position; those raised by record logic after a value (custom messages, missing and
// duplicate fields) are placed by the enclosing object or array (see the position rules above).
class Fault {
 public:
  static constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);

  // A record-level message, placed by the enclosing object or array.
  static Fault custom(std::string message) { return Fault(std::move(message), kUnplaced); }
  static Fault missing_field(std::string_view key);
  static Fault duplicate_field(std::string_view key);
  // A message at a byte offset (position rules: serde_json's index convention).
  static Fault at(std::string message, std::size_t offset) { return Fault(std::move(message), offset); }

  const std::string& message() const noexcept { return message_; }
  bool placed() const noexcept { return offset_ != kUnplaced; }
  std::size_t offset() const noexcept { return offset_; }
  void place(std::size_t offset) {
    if (!placed()) offset_ = offset;
  }

 private:
  Fault(std::string message, std::size_t offset) : message_(std::move(message)), offset_(offset) {}
  std::string message_;
  std::size_t offset_;
};

using ReadStatus = talvo::expected<void, Fault>;
template <class T>
using ReadResult = talvo::expected<T, Fault>;

class JsonTokens;  // the tokenised document (json_tokens.h, private)
struct Token;
class HeldValue;

// The kind of the value a Reader stands on.
enum class JsonKind {
  Null,
  Boolean,
  Unsigned,  // an integer from 0 to 2^64 - 1
  Negative,  // an integer from -2^63 to -1
  Float,     // any other number, "-0" included
  String,
  Object,
  Array,
  Broken,  // the document is not well-formed JSON at this value (reading it gives the fault)
};

// A cursor on one JSON value of a document being read. Readers are handed to the read functions
// of records; each read function consumes exactly the value it is given. A Reader is only valid
// while its document is being read (inside read_json_document).
class Reader {
 public:
  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::Null; }

  // Scalars; a value of another kind is "invalid type", an integer out of range "invalid value".
  ReadStatus read(std::uint64_t& out);  // expected "u64"
  ReadStatus read(std::uint32_t& out);  // expected "u32"
  ReadStatus read(bool& out);           // expected "a boolean"
  ReadStatus read(std::string& out);    // expected "a string"
  // Any value that has its own read_value(Reader&, T&) overload (records, optionals, lists, maps).
  template <class T>
  ReadStatus read(T& out);

  // Consumes the value, checking only that it is well-formed.
  ReadStatus skip();
  // Consumes the value and keeps it to be read later (at a closing brace, say).
  ReadResult<HeldValue> hold();

  // The value must be one of `variants` (a string); gives its index. A non-string is "invalid
  // type: ..., expected variant identifier"; another string is "unknown variant `s`, expected
  // `a` or `b`" (serde's wording for one, two or more names).
  ReadResult<std::size_t> read_variant(std::span<const std::string_view> variants);

  // The value must be an object (else "invalid type: ..., expected {expecting}"). Calls
  // on_entry(key, value_reader) for each member in document order; a member the callback leaves
  // unread is skipped. After the closing brace calls on_end(), whose unplaced faults are placed
  // on that brace. The first fault of either stops reading.
  ReadStatus read_object(std::string_view expecting,
                         const std::function<ReadStatus(std::string_view key, Reader& value)>& on_entry,
                         const std::function<ReadStatus()>& on_end = {});
  // The value must be an array (else "invalid type"). Calls on_element(index, reader) for each
  // element; an element beyond `max_elements` is refused with "trailing characters". After the
  // closing bracket calls on_end(count), whose unplaced faults are placed on that bracket.
  ReadStatus read_array(std::string_view expecting,
                        const std::function<ReadStatus(std::size_t index, Reader& element)>& on_element,
                        const std::function<ReadStatus(std::size_t count)>& on_end = {},
                        std::size_t max_elements = static_cast<std::size_t>(-1));

  // "invalid type: {description of this value}, expected {expecting}", consuming a scalar value.
  Fault invalid_type(std::string_view expecting);
  // "invalid value: {description of this value}, expected {expecting}", consuming the value.
  Fault invalid_value(std::string_view expecting);

  // serde's description of this value: "string \"x\"", "integer `5`", "floating point `1.5`",
  // "boolean `true`", "null", "map", "sequence".
  std::string describe() const;

 private:
  friend class JsonTokens;
  friend class HeldValue;
  friend talvo::expected<void, RecordError> read_json_document(std::string_view text,
                                                               const std::function<ReadStatus(Reader&)>& read_top);
  Reader(const JsonTokens* tokens, std::size_t begin, std::size_t end, bool held)
      : tokens_(tokens), pos_(begin), end_(end), held_(held) {}

  const Token& current() const;
  // Offset for a fault on the current token: `end_of_token` = after it, else before it.
  Fault fault_here(std::string message, bool end_of_token) const;
  ReadStatus broken() const;
  // Where a fault that came out of the value just read is placed ("end_map"/"end_seq").
  std::size_t offset_after_value(std::size_t value_begin, bool in_array) const;

  const JsonTokens* tokens_;
  std::size_t pos_;
  std::size_t end_;
  bool held_;
};

// A value kept back while the rest of its object was read. Faults that come out of reading it are
// unplaced; the object that held it back places them on its closing brace. Valid only while the
// document is being read.
class HeldValue {
 public:
  Reader reader() const { return Reader(tokens_, begin_, end_, true); }

 private:
  friend class Reader;
  HeldValue(const JsonTokens* tokens, std::size_t begin, std::size_t end) : tokens_(tokens), begin_(begin), end_(end) {}
  const JsonTokens* tokens_;
  std::size_t begin_;
  std::size_t end_;
};

// A held-back member of an object: its key and value, in document order.
struct HeldEntry {
  std::string key;
  HeldValue value;
};

// One field of a record: its key, whether it is required, and how its value is read.
class Field {
 public:
  using ReadFn = std::function<ReadStatus(Reader&)>;

  // A field read with read_value(Reader&, T&) (or Reader::read for the scalars).
  template <class T>
  static Field required(std::string_view key, T& target) {
    return Field(key, true, [&target](Reader& value) { return value.read(target); });
  }
  template <class T>
  static Field optional(std::string_view key, T& target) {
    return Field(key, false, [&target](Reader& value) { return value.read(target); });
  }
  // A field read by a reader that returns the value, such as deserialize_raw_amount.
  template <class T>
  static Field required(std::string_view key, T& target, ReadResult<T> (*read)(Reader&)) {
    return Field(key, true, adapt(target, read));
  }
  template <class T>
  static Field optional(std::string_view key, T& target, ReadResult<T> (*read)(Reader&)) {
    return Field(key, false, adapt(target, read));
  }
  // Anything else.
  static Field custom(std::string_view key, bool required, ReadFn read) {
    return Field(key, required, std::move(read));
  }

  std::string_view key() const noexcept { return key_; }
  bool is_required() const noexcept { return required_; }
  ReadStatus read(Reader& value) const { return read_(value); }

 private:
  Field(std::string_view key, bool required, ReadFn read) : key_(key), required_(required), read_(std::move(read)) {}
  template <class T>
  static ReadFn adapt(T& target, ReadResult<T> (*read)(Reader&)) {
    return [&target, read](Reader& value) -> ReadStatus {
      auto got = read(value);
      if (!got) return talvo::unexpected(std::move(got.error()));
      target = std::move(*got);
      return {};
    };
  }
  std::string_view key_;
  bool required_;
  ReadFn read_;
};

// Whether a record may also be written as a JSON array of its values in field order.
enum class RecordForms { ObjectOnly, ObjectOrArray };

// Reads a record: `expecting` names it in "invalid type" messages ("struct Event"). In the array
// form the values come by position; optional fields may be left off the end; fewer values are
// "invalid length {n}, expected {expecting} with {fields} elements" and more are "trailing
// characters". Fields that are absent keep the value the target already has.
ReadStatus read_record(Reader& value, std::string_view expecting, std::span<const Field> fields,
                       RecordForms forms = RecordForms::ObjectOnly);
ReadStatus read_record(Reader& value, std::string_view expecting, std::initializer_list<Field> fields,
                       RecordForms forms = RecordForms::ObjectOnly);

// Reads held-back members as the fields of a record: unknown keys are dropped, a key twice is
// "duplicate field", missing required keys are reported in declared order. Faults are unplaced
// (the caller runs it at its closing brace).
ReadStatus read_held_record(std::span<const HeldEntry> entries, std::span<const Field> fields);
ReadStatus read_held_record(std::span<const HeldEntry> entries, std::initializer_list<Field> fields);

// The standard containers: null or the value; an array ("a sequence"); an object keyed by text
// whose later duplicates replace earlier ones ("a map").
template <class T>
ReadStatus read_value(Reader& value, std::optional<T>& out);
template <class T>
ReadStatus read_value(Reader& value, std::vector<T>& out);
template <class T>
ReadStatus read_value(Reader& value, std::map<std::string, T>& out);

// Reads one JSON document: `read_top` reads the top-level value, then only white space may follow.
// Gives the first fault, placed and turned into line and column.
talvo::expected<void, RecordError> read_json_document(std::span<const std::uint8_t> bytes,
                                                      const std::function<ReadStatus(Reader&)>& read_top);
talvo::expected<void, RecordError> read_json_document(std::string_view text,
                                                      const std::function<ReadStatus(Reader&)>& read_top);

// Reads one JSON document into a T with read_value(Reader&, T&).
template <class T>
talvo::expected<T, RecordError> read_json(std::span<const std::uint8_t> bytes) {
  T out{};
  auto done = read_json_document(bytes, [&out](Reader& value) { return value.read(out); });
  if (!done) return talvo::unexpected(std::move(done.error()));
  return out;
}

// Reading keeps a token list of up to about 100 bytes of memory for each byte of input, so a
// reader of outside documents bounds them with a limit of its own. Refuses a document longer than
// `max_bytes` before any of it is read: "the document is longer than {max_bytes} bytes", placed on
// the first byte beyond the limit. Nothing for a document within the limit.
std::optional<RecordError> refuse_oversized_document(std::span<const std::uint8_t> bytes, std::size_t max_bytes);

// read_json for a document of at most `max_bytes` bytes (refuse_oversized_document's error beyond).
template <class T>
talvo::expected<T, RecordError> read_json(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  if (auto refused = refuse_oversized_document(bytes, max_bytes)) return talvo::unexpected(std::move(*refused));
  return read_json<T>(bytes);
}

// ---- templates ----

inline ReadStatus read_value(Reader& value, std::uint64_t& out) { return value.read(out); }
inline ReadStatus read_value(Reader& value, std::uint32_t& out) { return value.read(out); }
inline ReadStatus read_value(Reader& value, bool& out) { return value.read(out); }
inline ReadStatus read_value(Reader& value, std::string& out) { return value.read(out); }

template <class T>
ReadStatus Reader::read(T& out) {
  return read_value(*this, out);
}

template <class T>
ReadStatus read_value(Reader& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return value.skip();
  }
  T inner{};
  auto status = value.read(inner);
  if (!status) return status;
  out = std::move(inner);
  return {};
}

template <class T>
ReadStatus read_value(Reader& value, std::vector<T>& out) {
  out.clear();
  return value.read_array("a sequence", [&out](std::size_t, Reader& element) -> ReadStatus {
    T item{};
    auto status = element.read(item);
    if (!status) return status;
    out.push_back(std::move(item));
    return {};
  });
}

template <class T>
ReadStatus read_value(Reader& value, std::map<std::string, T>& out) {
  out.clear();
  return value.read_object("a map", [&out](std::string_view key, Reader& member) -> ReadStatus {
    T item{};
    auto status = member.read(item);
    if (!status) return status;
    out.insert_or_assign(std::string(key), std::move(item));
    return {};
  });
}

}  // namespace talvo::protocol
