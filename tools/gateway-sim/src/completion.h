// The simulated model: a short completion that echoes the prompt, its token usage, and the two
// forms of the answer (a JSON body, or the events of a stream).
#pragma once

#include <talvo/protocol/tokens.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::gateway_sim {

// Characters of the prompt echoed at most.
inline constexpr std::size_t kMaxEchoChars = 200;
// Choices answered at most, whatever `n` asks.
inline constexpr std::size_t kMaxChoices = 8;

struct Completion {
  std::string id;     // "chatcmpl-sim-{index}"
  std::string model;  // as asked
  std::uint64_t created = 0;
  std::string text;  // the answer of every choice
  std::size_t choices = 1;
  protocol::TokenUsage usage;
};

// The completion of a chat request: "Echo: " and the start of the last message's text. Usage:
// a prompt token per 4 bytes of the body as received, and a completion token per 4 characters
// of the answers, never above the request's worst case.
Completion complete(const nlohmann::ordered_json& request, std::size_t body_bytes,
                    const protocol::TokenEstimate& estimate, std::uint64_t index, std::uint64_t created);

// The chat.completion body with `text` as each choice's content. `text` goes in as it is, so
// bytes that are not UTF-8 stay in the body.
std::string json_answer(const Completion& completion, std::string_view text);

// The event blocks of a streamed answer: the role chunk, the content in pieces of a few words,
// the finish chunk and the usage chunk (no choices). The charge comment and "data: [DONE]"
// follow them.
std::vector<std::string> stream_events(const Completion& completion);

// One chunk carrying `text` as the content of choice 0.
std::string content_event(const Completion& completion, std::string_view text);

// ": talvo-charge wei={wei} cumulative={cumulative}" and the empty line.
std::string charge_comment_block(std::string_view wei, std::string_view cumulative);

inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

}  // namespace talvo::gateway_sim
