/*
 * Splits the gateway's event stream into blocks with the SSE decoder and decides for each block
 * whether to settle it, count it, drop it or forward it. take_piece, take_end and take_failure are
 * the three inputs that poll_sse_relay feeds from the upstream body, and each is ignored once
 * ended_ is set. Blocks to forward wait in output_, and poll_sse_relay drains them before it reads
 * upstream again. The first charge comment moves the in-flight record out and settles it; until
 * then, every parsed chunk adds its delta text to the record as streamed characters.
 */
#include "chat/sse_relay.h"

#include "base/logging.h"
#include "chat/log_target.h"
#include "chat/json_text.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace talvo::clientd {

using Json = nlohmann::ordered_json;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test avoids wrapping around: a = max − 1 with b = 2 gives max, not 0.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Scalar values of valid UTF-8: every byte that does not continue a sequence starts one.
std::uint64_t scalar_values(const std::string& text) {
  // Counts the bytes that are not of the form 10xxxxxx, so "é" (C3 A9) counts as 1.
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool only_white_space(const protocol::Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r'; });
}

// Characters of answer text in one chunk: the strings of each choice's "delta".
std::uint64_t delta_chars(const Json& value) {
  std::uint64_t count = 0;
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array()) return 0;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    const auto delta = choice.find("delta");
    // Every string under delta counts, the role as well as the content.
    if (delta != choice.end()) count = count_json_chars(count, *delta);
  }
  return count;
}

bool has_choices(const Json& value) {
  const auto choices = value.find("choices");
  return choices != value.end() && choices->is_array() && !choices->empty();
}

// A chunk that carries nothing but usage, which the agent gets only when it asked for usage.
bool usage_only(const Json& value) {
  // A value that is not an object, or that has a non-empty choices array, is never usage-only.
  if (!value.is_object() || has_choices(value)) return false;
  const auto usage = value.find("usage");
  return usage != value.end() && !usage->is_null();
}

}  // namespace

std::uint64_t count_json_chars(std::uint64_t count, const Json& value) {
  // get_ref reads the string in place instead of copying it.
  if (value.is_string()) return saturating_add(count, scalar_values(value.get_ref<const std::string&>()));
  if (value.is_array() || value.is_object())
    for (const auto& element : value) count = count_json_chars(count, element);
  return count;
}

SseRelay::SseRelay(InFlight in_flight, bool include_usage)
    : in_flight_(std::move(in_flight)), include_usage_(include_usage) {}

void SseRelay::take_piece(std::string_view piece) {
  // Pieces that arrive after the end or a failure are ignored.
  if (ended_) return;
  decoder_.feed(piece);
  while (true) {
    auto block = decoder_.next_block();
    if (!block) {
      logging::log(logging::Level::warn, kLogTarget, "malformed gateway stream",
                   {logging::text("error", block.error().message())});
      (void)decoder_.finish();
      ended_ = true;
      return;
    }
    // An empty block means the decoder needs more input.
    if (!*block) return;
    take_block(std::move(**block));
  }
}

void SseRelay::take_end() {
  if (ended_) return;
  auto rest = decoder_.finish();
  // The tail goes out raw, without being parsed or counted.
  if (!rest.empty() && !only_white_space(rest)) queue(rest);
  ended_ = true;
}

void SseRelay::take_failure(const std::string& error) {
  if (ended_) return;
  logging::log(logging::Level::warn, kLogTarget, "gateway stream failed", {logging::text("error", error)});
  (void)decoder_.finish();
  ended_ = true;
}

std::optional<std::string> SseRelay::next_ready() {
  if (output_.empty()) return std::nullopt;
  auto chunk = std::move(output_.front());
  output_.pop_front();
  return chunk;
}

void SseRelay::take_block(protocol::Bytes block) {
  // A charge comment never reaches the agent; only the first one settles, and any later one is
  // dropped.
  if (auto charge = protocol::charge_comment(block)) {
    if (in_flight_) {
      InFlight record = std::move(*in_flight_);
      in_flight_.reset();
      (void)settle_charge(std::move(record), charge->wei, charge->cumulative, usage_);
    }
    return;
  }
  const auto data = protocol::event_data(block);
  // A block with no data, or data that is not JSON (such as [DONE]), is forwarded unchanged.
  const auto value = data ? parse_json(*data) : std::nullopt;
  if (!value) {
    queue(block);
    return;
  }
  // The latest usage replaces any earlier one.
  if (auto usage = protocol::usage_tokens(*value)) usage_ = usage;
  if (in_flight_ && value->is_object()) {
    const auto chars = delta_chars(*value);
    // Counting happens only while the record is held, so it stops at settlement.
    if (chars > 0) in_flight_->add_streamed_chars(chars);
  }
  // The usage has already been kept above, so dropping the chunk does not hide it from the
  // settlement.
  if (!include_usage_ && usage_only(*value)) return;
  queue(block);
}

void SseRelay::queue(const protocol::Bytes& block) { output_.emplace_back(block.begin(), block.end()); }

boost::asio::awaitable<std::optional<std::string>> poll_sse_relay(SseRelay& relay, http::BodyReader& upstream) {
  while (true) {
    // Ready chunks go out first, so everything queued reaches the agent before the end is
    // reported.
    if (auto chunk = relay.next_ready()) co_return chunk;
    if (relay.ended()) co_return std::nullopt;
    auto piece = co_await upstream.next();
    if (!piece)
      relay.take_failure(piece.error().chain_text());
    else if (!*piece)
      relay.take_end();
    else
      relay.take_piece(**piece);
  }
}

}  // namespace talvo::clientd
