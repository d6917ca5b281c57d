/*
 * Builds the simulated chat answer and renders it. complete() turns the request JSON and the body
 * size into a Completion: an echo of the last message's text, the choice count and the token
 * usage. json_answer() and stream_events() then render that one Completion as a chat.completion
 * body or as Server-Sent Events blocks. The answer text goes in as a placeholder, which is swapped
 * for byte-quoted text after the JSON is dumped, so the text itself never passes through the JSON
 * writer.
 */
#include "completion.h"

#include <talvo/utf8.h>

#include <fmt/format.h>

#include <algorithm>

namespace talvo::gateway_sim {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kBytesPerPromptToken = 4;
constexpr std::uint64_t kCharsPerCompletionToken = 4;
constexpr std::size_t kWordsPerPiece = 3;

// The text of a message's content: a string, or the "text" of its parts.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content)
    if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
  return text;
}

std::string last_message_text(const Json& request) {
  if (!request.contains("messages") || !request["messages"].is_array()) return {};
  const auto& messages = request["messages"];
  // Walking back from the end, the first object with "content" wins even when its text is empty;
  // earlier messages are then never looked at.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->is_object() && it->contains("content")) return content_text((*it)["content"]);
  return {};
}

// The first `limit` characters of UTF-8 text (JSON strings always are).
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  // Steps over whole UTF-8 sequences, so the cut never falls inside a character; text shorter than
  // `limit` characters comes back whole.
  for (std::size_t chars = 0; at < text.size() && chars < limit; ++chars) at += utf8_sequence(text.substr(at)).length;
  return text.substr(0, at);
}

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++chars) at += utf8_sequence(text.substr(at)).length;
  return chars;
}

// Rounds up: ceil_div(9, 4) is 2 + 1 = 3, ceil_div(8, 4) is 2, and ceil_div(0, 4) is 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::size_t choice_count(const Json& request) {
  // A missing n, or one that is negative, fractional or not a number, means one choice; below, n =
  // 0 gives 1 and n = 20 gives kMaxChoices, 8.
  if (!request.contains("n") || !request["n"].is_number_unsigned()) return 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(request["n"].get<std::uint64_t>(), 1, kMaxChoices));
}

// The answer text goes into the JSON documents as this placeholder, replaced after writing by the
// text quoted byte for byte: bytes that are not UTF-8 then reach the client as they are, where
// the JSON writer would refuse them.
const std::string kPlaceholder = "\x01talvo-sim-text\x01";

Json placeholder_text() { return kPlaceholder; }

// `raw` as a JSON string: quote, backslash and control characters escaped, every other byte kept.
std::string quote_bytes(std::string_view raw) {
  std::string quoted = "\"";
  for (char c : raw) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string with_raw_text(const Json& document, std::string_view raw) {
  std::string text = document.dump();
  // The placeholder as the writer dumps it, with its quotes and its escaped control bytes, which
  // is the exact text to look for in the dump.
  const std::string placeholder = Json(kPlaceholder).dump();
  const std::string quoted = quote_bytes(raw);
  // Each search resumes after the text just inserted, so the answer's own bytes are never
  // searched; every placeholder is replaced, one per choice in json_answer.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + quoted.size()))
    text.replace(at, placeholder.size(), quoted);
  return text;
}

Json chunk(const Completion& completion, Json choices) {
  return Json{{"id", completion.id},
              {"object", "chat.completion.chunk"},
              {"created", completion.created},
              {"model", completion.model},
              {"choices", std::move(choices)}};
}

Json usage_json(const protocol::TokenUsage& usage) {
  return {{"prompt_tokens", usage.prompt_tokens},
          {"completion_tokens", usage.completion_tokens},
          {"total_tokens", usage.prompt_tokens + usage.completion_tokens}};
}

std::string event(const Json& data) { return "data: " + data.dump() + "\n\n"; }

// The answer in pieces of a few words, each ending after its last space.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, words = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The short-circuit means only spaces are counted; a piece ends at every third space and keeps
    // that space.
    if (text[at] != ' ' || ++words < kWordsPerPiece) continue;
    out.push_back(text.substr(start, at + 1 - start));
    start = at + 1;
    words = 0;
  }
  // Whatever follows the last cut becomes the final piece: "a b c d e" gives "a b c " and "d e",
  // and empty text gives no pieces.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

Completion complete(const nlohmann::ordered_json& request, std::size_t body_bytes,
                    const protocol::TokenEstimate& estimate, std::uint64_t index, std::uint64_t created) {
  Completion completion;
  completion.id = fmt::format("chatcmpl-sim-{}", index);
  if (request.contains("model") && request["model"].is_string()) completion.model = request["model"].get<std::string>();
  completion.created = created;
  std::string prompt = last_message_text(request);
  completion.text = "Echo: " + std::string(first_chars(prompt, kMaxEchoChars));
  completion.choices = choice_count(request);
  // Example: prompt "hi" gives "Echo: hi", 8 characters, so 2 tokens per choice; with n = 3 that
  // makes 6, then capped by estimate.output_tokens.
  std::uint64_t per_choice = ceil_div(char_count(completion.text), kCharsPerCompletionToken);
  // Counts the bytes of the body as received, not the prompt text: a 101-byte body gives 26 prompt
  // tokens.
  completion.usage.prompt_tokens = ceil_div(body_bytes, kBytesPerPromptToken);
  completion.usage.completion_tokens = std::min<std::uint64_t>(per_choice * completion.choices, estimate.output_tokens);
  return completion;
}

std::string json_answer(const Completion& completion, std::string_view text) {
  Json choices = Json::array();
  for (std::size_t i = 0; i < completion.choices; ++i)
    choices.push_back({{"index", i},
                       {"message", {{"role", "assistant"}, {"content", placeholder_text()}}},
                       {"finish_reason", "stop"}});
  Json body{{"id", completion.id},       {"object", "chat.completion"},   {"created", completion.created},
            {"model", completion.model}, {"choices", std::move(choices)}, {"usage", usage_json(completion.usage)}};
  return with_raw_text(body, text);
}

std::string content_event(const Completion& completion, std::string_view text) {
  Json choices =
      Json::array({{{"index", 0}, {"delta", {{"content", placeholder_text()}}}, {"finish_reason", nullptr}}});
  // Framed by hand rather than through event(), because the placeholder can only be replaced after
  // the dump.
  return "data: " + with_raw_text(chunk(completion, std::move(choices)), text) + "\n\n";
}

std::vector<std::string> stream_events(const Completion& completion) {
  std::vector<std::string> events;
  for (std::size_t i = 0; i < completion.choices; ++i)
    events.push_back(event(chunk(completion, Json::array({{{"index", i},
                                                           {"delta", {{"role", "assistant"}, {"content", ""}}},
                                                           {"finish_reason", nullptr}}}))));
  // Content goes out only as choice 0; the other choices get a role chunk and a finish chunk but
  // no content.
  for (auto piece : pieces(completion.text)) events.push_back(content_event(completion, piece));
  Json finished = Json::array();
  for (std::size_t i = 0; i < completion.choices; ++i)
    finished.push_back({{"index", i}, {"delta", Json::object()}, {"finish_reason", "stop"}});
  events.push_back(event(chunk(completion, std::move(finished))));
  Json usage = chunk(completion, Json::array());
  usage["usage"] = usage_json(completion.usage);
  events.push_back(event(usage));
  return events;
}

std::string charge_comment_block(std::string_view wei, std::string_view cumulative) {
  // A line that starts with a colon is an SSE comment, so standard event-stream parsers skip it.
  return fmt::format(": talvo-charge wei={} cumulative={}\n\n", wei, cumulative);
}

}  // namespace talvo::gateway_sim
