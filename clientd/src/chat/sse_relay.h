// The event stream of a streamed chat, relayed block by block: the gateway's charge comment is
// taken out and settled, the usage the stream reports is kept for the settlement, answer text is
// counted (the spend estimate of a stream that never reports its charge), and chunks carrying
// nothing but usage are dropped unless the agent asked for them. Every other block reaches the
// agent byte for byte.
//
// Memory per stream is bounded: the gateway is read only when everything taken from it has been
// written to the agent, so a slow agent holds the gateway back, and the splitter holds at most
// one unfinished event (4 MiB) plus one piece of the answer.
#pragma once

#include "ledger/in_flight.h"

#include <talvo/http/client.h>
#include <talvo/protocol/sse.h>
#include <talvo/protocol/tokens.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::clientd {

// `count` plus the Unicode scalar values of every string inside `value` (arrays and object
// values; keys, numbers, booleans and nulls count nothing), saturating.
std::uint64_t count_json_chars(std::uint64_t count, const nlohmann::ordered_json& value);

// The relay's state: the in-flight record until the charge comment settles it, the blocks ready
// for the agent, the kept usage and the splitter. Destroying it while it still holds the record
// (no charge seen: the stream failed, ended early, or the agent left) abandons the record.
class SseRelay {
 public:
  SseRelay(InFlight in_flight, bool include_usage);

  // A piece of the gateway's stream: every block it completes is handled in order. An event that
  // grows over the splitter's limit ends the relay (warning "malformed gateway stream").
  void take_piece(std::string_view piece);
  // The gateway's stream ended: bytes of an unfinished block go to the agent unexamined, unless
  // they are only white space.
  void take_end();
  // The gateway's stream failed (warning "gateway stream failed"): what is unfinished is dropped.
  void take_failure(const std::string& error);

  // The next chunk for the agent, if one is ready.
  std::optional<std::string> next_ready();
  // Whether the gateway's side has ended; the agent's side ends once no chunk is ready.
  bool ended() const noexcept { return ended_; }

  bool holds_in_flight() const noexcept { return in_flight_.has_value(); }
  const std::optional<protocol::TokenUsage>& usage() const noexcept { return usage_; }

 private:
  void take_block(protocol::Bytes block);
  void queue(const protocol::Bytes& block);

  std::optional<InFlight> in_flight_;
  std::deque<std::string> output_;
  std::optional<protocol::TokenUsage> usage_;
  protocol::SseDecoder decoder_;
  bool include_usage_ = false;
  bool ended_ = false;
};

// The next chunk of the agent's answer body, reading the gateway's body `upstream` only when no
// chunk is ready; nothing at the end of the body. Never fails: a failure ends the body.
boost::asio::awaitable<std::optional<std::string>> poll_sse_relay(SseRelay& relay, http::BodyReader& upstream);

}  // namespace talvo::clientd
