// The event-stream splitter over a 64 MiB stream of chat-completion chunks as a streaming model
// answer sends them, fed in chunks from 64 bytes to 16 KiB. The throughput should stay flat as
// the chunks shrink: each byte is examined once, whatever the chunk edges.
#include <talvo/protocol/sse.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace {

using talvo::protocol::SseDecoder;

constexpr std::size_t kStreamBytes = 64 * 1024 * 1024;

// Delta events of an OpenAI-style chat stream with contents of varying length, then the usage
// event, the end marker and the gateway's charge comment.
const std::string& chat_stream() {
  static const std::string stream = [] {
    const std::string_view words[] = {" the",    " daemon", " signs", " each",  " request", ",",          " and",
                                      " meters", " what",   " it",    " costs", ".\n\n",    " Streaming", " works"};
    std::string out;
    out.reserve(kStreamBytes + 1024);
    for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
      std::string_view word = words[(i * 7 + i / 3) % std::size(words)];
      std::string content;
      for (char c : word) content += c == '\n' ? std::string("\\n") : std::string(1, c);
      out += fmt::format(
          "data: {{\"id\":\"chatcmpl-9f3Kx1YtQe7Lm2VbRzN8sWp0\",\"object\":\"chat.completion.chunk\","
          "\"created\":1718000000,\"model\":\"gpt-4o-mini-2024-07-18\",\"system_fingerprint\":\"fp_5a1b2c3d4e\","
          "\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}},\"logprobs\":null,\"finish_reason\":null}}]}}"
          "\n\n",
          content);
    }
    out +=
        "data: {\"id\":\"chatcmpl-9f3Kx1YtQe7Lm2VbRzN8sWp0\",\"object\":\"chat.completion.chunk\",\"choices\":[],"
        "\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":250000,\"total_tokens\":251200}}\n\n"
        "data: [DONE]\n\n"
        ": talvo-charge wei=1250000000000000 cumulative=98000000000000000000\n\n";
    return out;
  }();
  return stream;
}

void BM_SseDecoder(benchmark::State& state) {
  const std::string& stream = chat_stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t blocks = 0;
  for (auto _ : state) {
    SseDecoder decoder;
    blocks = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk));
      for (;;) {
        auto block = decoder.next_block();
        if (!block || !*block) break;
        benchmark::DoNotOptimize((*block)->data());
        ++blocks;
      }
    }
    benchmark::DoNotOptimize(decoder.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["blocks"] = static_cast<double>(blocks);
}

// What the relay does with every block besides splitting it: the event's data and the charge.
void BM_SseDecoderWithEventReads(benchmark::State& state) {
  const std::string& stream = chat_stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SseDecoder decoder;
    std::size_t data_bytes = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk));
      for (;;) {
        auto block = decoder.next_block();
        if (!block || !*block) break;
        if (auto data = talvo::protocol::event_data(**block)) data_bytes += data->size();
        benchmark::DoNotOptimize(talvo::protocol::charge_comment(**block));
      }
    }
    benchmark::DoNotOptimize(data_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_SseDecoder)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseDecoderWithEventReads)->Arg(64)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
