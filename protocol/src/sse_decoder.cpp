#include <talvo/protocol/sse.h>

#include "line_scan.h"

#include <algorithm>

#include <fmt/format.h>

namespace talvo::protocol {

std::string SseEventTooLarge::message() const {
  return fmt::format("server-sent event exceeds {} bytes", kMaxSseEventBytes);
}

void SseDecoder::feed(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  compact();
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

void SseDecoder::feed(std::string_view chunk) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
}

// Blocks handed out leave their bytes in place until the next chunk arrives; only then does the
// rest move to the front. When next_block is drained after each feed, that rest is the tail of
// the last chunk (an unfinished block started there), so every byte moves at most once.
void SseDecoder::compact() {
  if (head_ == 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  scan_ -= head_;
  line_start_ -= head_;
  head_ = 0;
}

talvo::expected<std::optional<Bytes>, SseEventTooLarge> SseDecoder::next_block() {
  const std::uint8_t* base = buffer_.data();
  const std::size_t size = buffer_.size();
  while (scan_ < size) {
    const std::uint8_t* brk = detail::find_line_break(base + scan_, base + size);
    const auto at = static_cast<std::size_t>(brk - base);
    if (at == size) {
      scan_ = size;
      break;
    }
    std::size_t terminator = 1;
    if (*brk == '\r') {
      // An LF may follow in the next chunk: look at this CR again then.
      if (at + 1 == size) {
        scan_ = at;
        break;
      }
      if (brk[1] == '\n') terminator = 2;
    }
    const std::size_t after = at + terminator;
    if (line_start_ == at) {
      Bytes block(base + head_, base + after);
      head_ = scan_ = line_start_ = after;
      if (head_ == size) {
        buffer_.clear();
        head_ = scan_ = line_start_ = 0;
      }
      return block;
    }
    line_start_ = scan_ = after;
  }
  if (buffered() > kMaxSseEventBytes) return talvo::unexpected(SseEventTooLarge{});
  return std::optional<Bytes>{};
}

Bytes SseDecoder::finish() {
  compact();
  Bytes rest = std::move(buffer_);
  buffer_ = Bytes();
  scan_ = line_start_ = 0;
  return rest;
}

Bytes drain_to_vec(Bytes& buffer, std::size_t count) {
  count = std::min(count, buffer.size());
  const auto split = buffer.begin() + static_cast<std::ptrdiff_t>(count);
  Bytes taken(buffer.begin(), split);
  buffer.erase(buffer.begin(), split);
  return taken;
}

}  // namespace talvo::protocol
