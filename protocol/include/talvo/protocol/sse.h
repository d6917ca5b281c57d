// The server-sent-event stream of a streamed answer: the block splitter with its size limit,
// the data of one event, and the charge comment that the gateway appends.
//
// A block is the bytes of one event, from the start of its first line up to and including the
// line terminator of the empty line that ends it. Lines end at LF, CR, or CR LF (one terminator).
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvo::protocol {

// The longest unfinished block the splitter holds before it gives up on the stream.
inline constexpr std::size_t kMaxSseEventBytes = 4 * 1024 * 1024;

// An unfinished block grew beyond kMaxSseEventBytes; the stream cannot be read further.
struct SseEventTooLarge {
  // "server-sent event exceeds 4194304 bytes"
  std::string message() const;
  friend bool operator==(const SseEventTooLarge&, const SseEventTooLarge&) = default;
};

// Splits one stream into blocks as its chunks arrive. Every received byte is examined once (a CR
// at the end of the received bytes twice, since an LF may follow), and a block is copied out
// only once it is complete. Memory is bounded by the event limit plus one chunk, as long as the
// caller drains next_block after each feed. One decoder per stream, driven by one thread at a time.
class SseDecoder {
 public:
  // Appends a chunk of the stream.
  void feed(std::span<const std::uint8_t> chunk);
  void feed(std::string_view chunk);

  // The next complete block, removed from the decoder; nothing when more bytes are needed.
  // Fails with SseEventTooLarge when no block is complete and more than kMaxSseEventBytes are
  // held; the error repeats on later calls. Call it after each feed until it gives nothing.
  talvo::expected<std::optional<Bytes>, SseEventTooLarge> next_block();

  // At the end of the stream: the bytes that never formed a complete block, whole. Leaves the
  // decoder empty.
  Bytes finish();

  // Bytes received and not yet handed out.
  std::size_t buffered() const noexcept { return buffer_.size() - head_; }

 private:
  void compact();

  // Offsets into buffer_: the start of the next block, the first byte not yet examined, and the
  // start of the line being read. head_ <= line_start_ <= scan_ <= buffer_.size().
  Bytes buffer_;
  std::size_t head_ = 0;
  std::size_t scan_ = 0;
  std::size_t line_start_ = 0;
};

// The data of one event: the values of its "data:" lines (one space after the colon dropped),
// joined by "\n", with invalid UTF-8 replaced by U+FFFD. Nothing when the block has no data line.
std::optional<std::string> event_data(std::span<const std::uint8_t> block);

// The two amounts of the gateway's charge comment.
struct StreamCharge {
  Wei wei;         // the charge of this request
  Wei cumulative;  // the gateway's running total
  friend bool operator==(const StreamCharge&, const StreamCharge&) = default;
};

// The charge of a block made only of comment lines (every non-empty line begins with ":"): the
// last of its lines that parse_charge_comment reads; lines that are not UTF-8 are skipped.
// Nothing for a block with any other line, or without a readable charge line.
std::optional<StreamCharge> charge_comment(std::span<const std::uint8_t> block);

// One comment line, trailing CR and LF ignored: ": talvo-charge " then pieces separated by single
// spaces, each "wei=<amount>" or "cumulative=<amount>" (decimal, optional "+"; the last
// occurrence of a key counts). Nothing unless both amounts are present and readable and every
// piece is one of the two.
std::optional<StreamCharge> parse_charge_comment(std::string_view line);

// Removes the first `count` bytes of `buffer` and returns them; the rest moves to the front in
// order. A count above the buffer's length takes the whole buffer.
Bytes drain_to_vec(Bytes& buffer, std::size_t count);

}  // namespace talvo::protocol
