// The event-stream splitter fed in chunks of varying size, checked against a byte-at-a-time
// split of the whole input, with the event and charge readers run over every block and line.
#include <talvo/protocol/sse.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace talvo::protocol;

struct Split {
  std::vector<std::string> blocks;
  std::string rest;
};

// The block rule applied to the whole stream at once, one byte after the other.
Split reference_split(std::string_view s) {
  Split out;
  std::size_t start = 0;
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t terminator = 0;
    if (s[i] == '\n') {
      terminator = 1;
    } else if (s[i] == '\r') {
      if (i + 1 == s.size()) break;
      terminator = s[i + 1] == '\n' ? 2 : 1;
    } else {
      ++i;
      continue;
    }
    if (line_start == i) {
      out.blocks.emplace_back(s.substr(start, i + terminator - start));
      start = i + terminator;
    }
    i += terminator;
    line_start = i;
  }
  out.rest = std::string(s.substr(start));
  return out;
}

void read_block(std::span<const std::uint8_t> block) {
  if (auto data = event_data(block)) {
    if (data->size() > 3 * block.size()) std::abort();  // one U+FFFD per byte at most
  }
  (void)charge_comment(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunk sizes; the rest is the stream.
  unsigned seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  SseDecoder decoder;
  Split got;
  std::size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = 1 + (seed >> 16) % (data[0] < 128 ? 8 : 300);
    decoder.feed(stream.substr(at, chunk));
    at += chunk;
    for (;;) {
      auto block = decoder.next_block();
      if (!block) std::abort();  // inputs stay far below the event limit
      if (!*block) break;
      read_block(**block);
      got.blocks.emplace_back((*block)->begin(), (*block)->end());
    }
  }
  Bytes rest = decoder.finish();
  got.rest.assign(rest.begin(), rest.end());
  read_block(rest);
  if (decoder.buffered() != 0) std::abort();

  const Split expected = reference_split(stream);
  if (got.blocks != expected.blocks || got.rest != expected.rest) std::abort();

  // Every line on its own as a charge comment, terminators included.
  std::size_t line_start = 0;
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    if (i == stream.size() || stream[i] == '\n') {
      (void)parse_charge_comment(stream.substr(line_start, i - line_start + (i < stream.size() ? 1 : 0)));
      line_start = i + 1;
    }
  }
  return 0;
}
