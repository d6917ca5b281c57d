#include <talvo/protocol/json_records.h>

#include "json_messages.h"
#include "json_syntax.h"
#include "json_tokens.h"

#include <fmt/format.h>

#include <limits>

namespace talvo::protocol {

namespace msg = json_messages;

std::string RecordError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

Fault Fault::missing_field(std::string_view key) { return custom(msg::missing_field(key)); }
Fault Fault::duplicate_field(std::string_view key) { return custom(msg::duplicate_field(key)); }

namespace {

bool is_open(TokenKind kind) { return kind == TokenKind::BeginObject || kind == TokenKind::BeginArray; }

}  // namespace

const Token& Reader::current() const {
  // Reading a value twice is a bug in a record's read function; it gets a fault, not a read past
  // the value.
  static const Token kConsumed = [] {
    Token t;
    t.kind = TokenKind::Broken;
    t.message = "the value was already read";
    return t;
  }();
  return pos_ < end_ ? (*tokens_)[pos_] : kConsumed;
}

JsonKind Reader::kind() const {
  switch (current().kind) {
    case TokenKind::Null: return JsonKind::Null;
    case TokenKind::Boolean: return JsonKind::Boolean;
    case TokenKind::Unsigned: return JsonKind::Unsigned;
    case TokenKind::Negative: return JsonKind::Negative;
    case TokenKind::Float: return JsonKind::Float;
    case TokenKind::String: return JsonKind::String;
    case TokenKind::BeginObject: return JsonKind::Object;
    case TokenKind::BeginArray: return JsonKind::Array;
    default: return JsonKind::Broken;
  }
}

std::string Reader::describe() const {
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::Null: return std::string(msg::kNull);
    case TokenKind::Boolean: return msg::bool_value(t.boolean);
    case TokenKind::Unsigned: return msg::unsigned_value(t.unsigned_value);
    case TokenKind::Negative: return msg::negative_value(t.negative_value);
    case TokenKind::Float: return msg::float_value(t.float_value);
    case TokenKind::String: return msg::string_value(tokens_->text(t));
    case TokenKind::BeginObject: return std::string(msg::kMap);
    case TokenKind::BeginArray: return std::string(msg::kSequence);
    default: return "invalid JSON";
  }
}

Fault Reader::fault_here(std::string message, bool end_of_token) const {
  if (held_) return Fault::custom(std::move(message));
  const Token& t = current();
  return Fault::at(std::move(message), end_of_token ? t.end : t.start);
}

ReadStatus Reader::broken() const {
  const Token& t = current();
  return talvo::unexpected(Fault::at(std::string(t.message), t.fault_offset));
}

Fault Reader::invalid_type(std::string_view expecting) {
  // A scalar is read before it is judged; an object or array is judged without entering it.
  bool scalar = !is_open(current().kind);
  Fault fault = fault_here(msg::invalid_type(describe(), expecting), scalar);
  pos_ = tokens_->value_end(pos_);
  return fault;
}

Fault Reader::invalid_value(std::string_view expecting) {
  bool scalar = !is_open(current().kind);
  Fault fault = fault_here(msg::invalid_value(describe(), expecting), scalar);
  pos_ = tokens_->value_end(pos_);
  return fault;
}

ReadStatus Reader::read(std::uint64_t& out) {
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::Broken: return broken();
    case TokenKind::Unsigned:
      out = t.unsigned_value;
      ++pos_;
      return {};
    case TokenKind::Negative: return talvo::unexpected(invalid_value("u64"));
    default: return talvo::unexpected(invalid_type("u64"));
  }
}

ReadStatus Reader::read(std::uint32_t& out) {
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::Broken: return broken();
    case TokenKind::Unsigned:
      if (t.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
        return talvo::unexpected(invalid_value("u32"));
      }
      out = static_cast<std::uint32_t>(t.unsigned_value);
      ++pos_;
      return {};
    case TokenKind::Negative: return talvo::unexpected(invalid_value("u32"));
    default: return talvo::unexpected(invalid_type("u32"));
  }
}

ReadStatus Reader::read(bool& out) {
  const Token& t = current();
  if (t.kind == TokenKind::Broken) return broken();
  if (t.kind != TokenKind::Boolean) return talvo::unexpected(invalid_type("a boolean"));
  out = t.boolean;
  ++pos_;
  return {};
}

ReadStatus Reader::read(std::string& out) {
  const Token& t = current();
  if (t.kind == TokenKind::Broken) return broken();
  if (t.kind != TokenKind::String) return talvo::unexpected(invalid_type("a string"));
  out.assign(tokens_->text(t));
  ++pos_;
  return {};
}

ReadStatus Reader::skip() {
  const Token& t = current();
  if (t.kind == TokenKind::Broken) return broken();
  std::size_t after = tokens_->value_end(pos_);
  const Token& last = (*tokens_)[after - 1];
  if (last.kind == TokenKind::Broken) {
    return talvo::unexpected(Fault::at(std::string(last.message), last.fault_offset));
  }
  pos_ = after;
  return {};
}

ReadResult<HeldValue> Reader::hold() {
  std::size_t begin = pos_;
  auto skipped = skip();
  if (!skipped) return talvo::unexpected(std::move(skipped.error()));
  return HeldValue(tokens_, begin, pos_);
}

ReadResult<std::size_t> Reader::read_variant(std::span<const std::string_view> variants) {
  const Token& t = current();
  if (t.kind == TokenKind::Broken) return talvo::unexpected(broken().error());
  if (t.kind != TokenKind::String) return talvo::unexpected(invalid_type("variant identifier"));
  std::string_view text = tokens_->text(t);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == text) {
      ++pos_;
      return i;
    }
  }
  Fault fault = fault_here(msg::unknown_variant(text, variants), true);
  ++pos_;
  return talvo::unexpected(std::move(fault));
}

std::size_t Reader::offset_after_value(std::size_t value_begin, bool in_array) const {
  // serde_json places a fault raised after a member at the end of its container: white space is
  // skipped and the closing bracket taken when it comes next; in an array a comma and the white
  // space after it are taken too.
  const Token& last = (*tokens_)[pos_ > value_begin ? pos_ - 1 : value_begin - 1];
  std::size_t offset = tokens_->skip_whitespace(last.end);
  std::string_view in = tokens_->input();
  if (offset >= in.size()) return offset;
  char next = in[offset];
  if (pos_ == end_ && next == (in_array ? ']' : '}')) return offset + 1;
  if (in_array && next == ',') return tokens_->skip_whitespace(offset + 1);
  return offset;
}

ReadStatus Reader::read_object(std::string_view expecting,
                               const std::function<ReadStatus(std::string_view, Reader&)>& on_entry,
                               const std::function<ReadStatus()>& on_end) {
  const Token& open = current();
  if (open.kind == TokenKind::Broken) return broken();
  if (open.kind != TokenKind::BeginObject) return talvo::unexpected(invalid_type(expecting));
  const std::size_t close = open.match;
  std::size_t i = pos_ + 1;
  while (true) {
    const Token& key = (*tokens_)[i];
    if (key.kind == TokenKind::Broken) {
      pos_ = i;
      return broken();
    }
    if (key.kind == TokenKind::EndObject) break;
    const std::size_t value_begin = i + 1;
    const std::size_t value_end = tokens_->value_end(value_begin);
    Reader member(tokens_, value_begin, value_end, held_);
    auto status = on_entry(tokens_->text(key), member);
    if (!status) {
      if (!held_) status.error().place(member.offset_after_value(value_begin, false));
      return status;
    }
    if (member.pos_ != value_end) {
      Reader rest(tokens_, value_begin, value_end, held_);
      if (auto skipped = rest.skip(); !skipped) return skipped;
    }
    i = value_end;
  }
  pos_ = close + 1;
  if (on_end) {
    auto status = on_end();
    if (!status && !held_) status.error().place((*tokens_)[close].end);
    return status;
  }
  return {};
}

ReadStatus Reader::read_array(std::string_view expecting,
                              const std::function<ReadStatus(std::size_t, Reader&)>& on_element,
                              const std::function<ReadStatus(std::size_t)>& on_end, std::size_t max_elements) {
  const Token& open = current();
  if (open.kind == TokenKind::Broken) return broken();
  if (open.kind != TokenKind::BeginArray) return talvo::unexpected(invalid_type(expecting));
  const std::size_t close = open.match;
  std::size_t i = pos_ + 1;
  std::size_t count = 0;
  while (true) {
    const Token& first = (*tokens_)[i];
    if (first.kind == TokenKind::Broken) {
      pos_ = i;
      return broken();
    }
    if (first.kind == TokenKind::EndArray) break;
    if (count == max_elements) {
      if (held_) {
        // A held-back array is judged whole, as serde's content reader does: by its full length.
        std::size_t length = count;
        for (std::size_t j = i; (*tokens_)[j].kind != TokenKind::EndArray; j = tokens_->value_end(j)) ++length;
        return talvo::unexpected(Fault::custom(
            msg::invalid_length(length, fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s"))));
      }
      return talvo::unexpected(Fault::at(std::string(kTrailingCharacters), first.start + 1));
    }
    const std::size_t value_end = tokens_->value_end(i);
    Reader element(tokens_, i, value_end, held_);
    auto status = on_element(count, element);
    if (!status) {
      if (!held_) status.error().place(element.offset_after_value(i, true));
      return status;
    }
    if (element.pos_ != value_end) {
      Reader rest(tokens_, i, value_end, held_);
      if (auto skipped = rest.skip(); !skipped) return skipped;
    }
    i = value_end;
    ++count;
  }
  pos_ = close + 1;
  if (on_end) {
    auto status = on_end(count);
    if (!status && !held_) status.error().place((*tokens_)[close].end);
    return status;
  }
  return {};
}

namespace {

std::size_t find_field(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key() == key) return i;
  }
  return fields.size();
}

ReadStatus check_missing(std::span<const Field> fields, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].is_required() && !seen[i]) return talvo::unexpected(Fault::missing_field(fields[i].key()));
  }
  return {};
}

ReadStatus read_record_array(Reader& value, std::string_view expecting, std::span<const Field> fields) {
  return value.read_array(
      expecting, [&](std::size_t index, Reader& element) { return fields[index].read(element); },
      [&](std::size_t count) -> ReadStatus {
        for (std::size_t i = count; i < fields.size(); ++i) {
          if (fields[i].is_required()) {
            // serde's wording: "with 1 element", "with 2 elements".
            return talvo::unexpected(Fault::custom(msg::invalid_length(
                i, fmt::format("{} with {} element{}", expecting, fields.size(), fields.size() == 1 ? "" : "s"))));
          }
        }
        return {};
      },
      fields.size());
}

}  // namespace

ReadStatus read_record(Reader& value, std::string_view expecting, std::span<const Field> fields, RecordForms forms) {
  if (forms == RecordForms::ObjectOrArray && value.kind() == JsonKind::Array) {
    return read_record_array(value, expecting, fields);
  }
  std::vector<bool> seen(fields.size(), false);
  return value.read_object(
      expecting,
      [&](std::string_view key, Reader& member) -> ReadStatus {
        std::size_t index = find_field(fields, key);
        if (index == fields.size()) return member.skip();
        if (seen[index]) return talvo::unexpected(Fault::duplicate_field(key));
        seen[index] = true;
        return fields[index].read(member);
      },
      [&]() { return check_missing(fields, seen); });
}

ReadStatus read_record(Reader& value, std::string_view expecting, std::initializer_list<Field> fields,
                       RecordForms forms) {
  return read_record(value, expecting, std::span<const Field>(fields.begin(), fields.size()), forms);
}

ReadStatus read_held_record(std::span<const HeldEntry> entries, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const HeldEntry& entry : entries) {
    std::size_t index = find_field(fields, entry.key);
    if (index == fields.size()) continue;
    if (seen[index]) return talvo::unexpected(Fault::duplicate_field(entry.key));
    seen[index] = true;
    Reader value = entry.value.reader();
    if (auto status = fields[index].read(value); !status) return status;
  }
  return check_missing(fields, seen);
}

ReadStatus read_held_record(std::span<const HeldEntry> entries, std::initializer_list<Field> fields) {
  return read_held_record(entries, std::span<const Field>(fields.begin(), fields.size()));
}

std::optional<RecordError> refuse_oversized_document(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  LineColumn at = line_column(text, max_bytes + 1);
  return RecordError{msg::document_too_long(max_bytes), at.line, at.column};
}

talvo::expected<void, RecordError> read_json_document(std::span<const std::uint8_t> bytes,
                                                      const std::function<ReadStatus(Reader&)>& read_top) {
  return read_json_document(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), read_top);
}

talvo::expected<void, RecordError> read_json_document(std::string_view text,
                                                      const std::function<ReadStatus(Reader&)>& read_top) {
  JsonTokens tokens(text);
  const std::size_t top_end = tokens.value_end(0);
  Reader top(&tokens, 0, top_end, false);
  auto to_error = [&](const Fault& fault) {
    LineColumn at = line_column(text, fault.offset());
    return talvo::unexpected(RecordError{fault.message(), at.line, at.column});
  };
  auto status = read_top(top);
  if (!status) {
    // A fault no container placed stands where the reader stopped.
    Fault fault = std::move(status.error());
    fault.place(tokens[top.pos_ > 0 ? top.pos_ - 1 : 0].end);
    return to_error(fault);
  }
  const Token& after = tokens[top_end];
  if (after.kind == TokenKind::Broken) return to_error(Fault::at(std::string(after.message), after.fault_offset));
  return {};
}

}  // namespace talvo::protocol
