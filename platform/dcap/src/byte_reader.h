// A bounds-checked little-endian reader over a byte span. Every read first checks what is left;
// a short read fails with the name of the field, so no caller can run past the end.
#pragma once

#include <talvo/error.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace talvo::dcap {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - offset_; }
  std::size_t offset() const noexcept { return offset_; }

  // The next `size` bytes, or an error naming `field` when fewer are left.
  Result<std::span<const std::uint8_t>> take(std::size_t size, const char* field) {
    if (size > remaining()) {
      return fail(std::string("truncated quote: ") + field + " needs " + std::to_string(size) + " bytes at offset " +
                  std::to_string(offset_) + ", " + std::to_string(remaining()) + " left");
    }
    auto out = bytes_.subspan(offset_, size);
    offset_ += size;
    return out;
  }

  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> array(const char* field) {
    auto span = take(N, field);
    if (!span) return talvo::unexpected(span.error());
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), span->data(), N);
    return out;
  }

  Result<std::uint16_t> u16(const char* field) {
    auto span = take(2, field);
    if (!span) return talvo::unexpected(span.error());
    return static_cast<std::uint16_t>((*span)[0] | ((*span)[1] << 8));
  }

  Result<std::uint32_t> u32(const char* field) {
    auto span = take(4, field);
    if (!span) return talvo::unexpected(span.error());
    return static_cast<std::uint32_t>((*span)[0]) | (static_cast<std::uint32_t>((*span)[1]) << 8) |
           (static_cast<std::uint32_t>((*span)[2]) << 16) | (static_cast<std::uint32_t>((*span)[3]) << 24);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace talvo::dcap
