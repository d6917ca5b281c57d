#include <talvo/cbor/value.h>

#include <algorithm>
#include <bit>
#include <limits>

namespace talvo::cbor {

Value Value::unsigned_integer(std::uint64_t value) {
  Value v(Kind::Unsigned);
  v.argument_ = value;
  return v;
}

Value Value::negative_integer(std::uint64_t argument) {
  Value v(Kind::Negative);
  v.argument_ = argument;
  return v;
}

Value Value::integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  // -1 - value without overflow at INT64_MIN.
  return negative_integer(static_cast<std::uint64_t>(-(value + 1)));
}

Value Value::bytes(std::vector<std::uint8_t> contents) {
  Value v(Kind::Bytes);
  auto owned = std::make_shared<const std::string>(contents.begin(), contents.end());
  v.data_ = reinterpret_cast<const std::uint8_t*>(owned->data());
  v.size_ = owned->size();
  v.owned_ = std::move(owned);
  return v;
}

Value Value::bytes_view(std::span<const std::uint8_t> contents) {
  Value v(Kind::Bytes);
  v.data_ = contents.data();
  v.size_ = contents.size();
  return v;
}

Value Value::text(std::string contents) {
  Value v(Kind::Text);
  auto owned = std::make_shared<const std::string>(std::move(contents));
  v.data_ = reinterpret_cast<const std::uint8_t*>(owned->data());
  v.size_ = owned->size();
  v.owned_ = std::move(owned);
  return v;
}

Value Value::text_view(std::string_view contents) {
  Value v(Kind::Text);
  v.data_ = reinterpret_cast<const std::uint8_t*>(contents.data());
  v.size_ = contents.size();
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v(Kind::Array);
  v.children_ = std::move(items);
  return v;
}

Value Value::map(std::vector<std::pair<Value, Value>> entries) {
  Value v(Kind::Map);
  v.children_.reserve(entries.size() * 2);
  for (auto& [key, value] : entries) {
    v.children_.push_back(std::move(key));
    v.children_.push_back(std::move(value));
  }
  return v;
}

Value Value::tag(std::uint64_t number, Value content) {
  Value v(Kind::Tag);
  v.argument_ = number;
  v.children_.push_back(std::move(content));
  return v;
}

Value Value::simple(std::uint8_t value) {
  Value v(Kind::Simple);
  v.argument_ = value;
  return v;
}

Value Value::floating(double value) {
  Value v(Kind::Float);
  v.float_ = value;
  return v;
}

std::optional<std::int64_t> Value::as_int64() const noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (kind_ == Kind::Unsigned && argument_ <= kMax) return static_cast<std::int64_t>(argument_);
  if (kind_ == Kind::Negative && argument_ <= kMax) return -static_cast<std::int64_t>(argument_) - 1;
  return std::nullopt;
}

std::span<const Value> Value::items() const noexcept {
  if (kind_ != Kind::Array) return {};
  return children_;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_ || a.argument_ != b.argument_) return false;
  if (std::bit_cast<std::uint64_t>(a.float_) != std::bit_cast<std::uint64_t>(b.float_)) return false;
  if (!std::equal(a.data_, a.data_ + a.size_, b.data_, b.data_ + b.size_)) return false;
  return a.children_ == b.children_;
}

}  // namespace talvo::cbor
