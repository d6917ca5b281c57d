#include <talvo/protocol/sse.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::protocol {
namespace {

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

struct Split {
  std::vector<std::string> blocks;
  std::string rest;
  friend bool operator==(const Split&, const Split&) = default;
};

// Feeds the chunks one by one, draining the decoder after each as the relay does.
Split split(const std::vector<std::string>& chunks) {
  SseDecoder decoder;
  Split out;
  for (const auto& chunk : chunks) {
    decoder.feed(chunk);
    for (;;) {
      auto block = decoder.next_block();
      EXPECT_TRUE(block) << "unexpected error";
      if (!block || !*block) break;
      out.blocks.push_back(text(**block));
    }
  }
  out.rest = text(decoder.finish());
  EXPECT_EQ(decoder.buffered(), 0u);
  return out;
}

TEST(SseDecoder, SplitsBlocksAtEmptyLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Split expected;
  };
  const Case cases[] = {
      {"two blocks in one chunk", {"data: a\n\ndata: b\n\n"}, {{"data: a\n\n", "data: b\n\n"}, ""}},
      {"CR LF split after the CR", {"data: x\r", "\n\r\n"}, {{"data: x\r\n\r\n"}, ""}},
      {"mixed terminators in one block",
       {"data: a\nid: 7\r\nevent: e\r\rdata: b\n\n"},
       {{"data: a\nid: 7\r\nevent: e\r\r", "data: b\n\n"}, ""}},
      {"a CR at the end of a chunk waits for the next", {"data: a\n\r"}, {{}, "data: a\n\r"}},
      {"a waiting CR that no LF follows ends the block",
       {"data: a\n\r", "data: b\n\n"},
       {{"data: a\n\r", "data: b\n\n"}, ""}},
      {"a leading terminator is a block of its own", {"\ndata: a\n\n"}, {{"\n", "data: a\n\n"}, ""}},
      {"a leading CR LF is a block of its own", {"\r\n"}, {{"\r\n"}, ""}},
      {"CR CR: the first CR is the block, the second waits", {"\r\r"}, {{"\r"}, "\r"}},
      {"an unterminated block is handed back by finish", {"data: a\n\ndata: b\n"}, {{"data: a\n\n"}, "data: b\n"}},
      {"a line without terminator is handed back", {"data: partial"}, {{}, "data: partial"}},
      {"empty chunks change nothing", {"", "data: a\n", "", "\n", ""}, {{"data: a\n\n"}, ""}},
      {"blocks across many chunks",
       {"da", "ta: {\"a\"", ":1}\n", "\nda", "ta: 2\r\n\r", "\n: talvo-charge wei=1 cumulative=2\n\n"},
       {{"data: {\"a\":1}\n\n", "data: 2\r\n\r\n", ": talvo-charge wei=1 cumulative=2\n\n"}, ""}},
      {"bytes that are not UTF-8 pass untouched",
       {std::string("data: \xff\x00\xfe\n\n", 11)},
       {{std::string("data: \xff\x00\xfe\n\n", 11)}, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.expected) << c.name;
}

// Every way of cutting the stream into two chunks, and one byte per chunk, gives the blocks of
// the whole stream: the CR handling and the resumed scan do not depend on the chunk edges.
TEST(SseDecoder, ChunkEdgesDoNotChangeTheBlocks) {
  const std::string stream =
      "data: {\"id\":1}\r\n\r\n: ping\r\rdata: a\ndata: b\r\n\nevent: x\r\r\n\n\r\n"
      ": talvo-charge wei=5 cumulative=12\r\n\r\nrest\r";
  const Split whole = split({stream});
  ASSERT_EQ(whole.blocks.size(), 7u);
  EXPECT_EQ(whole.rest, "rest\r");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(split({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(split(bytes), whole);
}

TEST(SseDecoder, UnfinishedBlockLimit) {
  struct Case {
    std::size_t size;
    bool fails;
  };
  const Case cases[] = {
      {kMaxSseEventBytes - 1, false},
      {kMaxSseEventBytes, false},
      {kMaxSseEventBytes + 1, true},
  };
  for (const auto& c : cases) {
    SseDecoder decoder;
    decoder.feed(std::string(c.size, 'x'));
    auto block = decoder.next_block();
    if (c.fails) {
      ASSERT_FALSE(block) << c.size;
      EXPECT_EQ(block.error().message(), "server-sent event exceeds 4194304 bytes");
      EXPECT_FALSE(decoder.next_block()) << "the stream stays abandoned";
    } else {
      ASSERT_TRUE(block) << c.size;
      EXPECT_FALSE(*block) << c.size;
    }
  }
}

TEST(SseDecoder, LimitGrowsAcrossChunksAndTrailingCrCounts) {
  SseDecoder decoder;
  decoder.feed("data: " + std::string(kMaxSseEventBytes - 7, 'x'));
  ASSERT_TRUE(decoder.next_block());
  decoder.feed("\r");  // exactly at the limit, waiting for a possible LF
  auto waiting = decoder.next_block();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  decoder.feed("\r");
  auto over = decoder.next_block();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SseEventTooLarge{});
}

TEST(SseDecoder, LimitAppliesToTheUnfinishedBlockOnly) {
  const std::string first = "data: " + std::string(3 * 1024 * 1024, 'a') + "\n\n";
  const std::string second = "data: " + std::string(3 * 1024 * 1024, 'b');
  SseDecoder decoder;
  decoder.feed(first + second);
  auto block = decoder.next_block();
  ASSERT_TRUE(block && *block);
  EXPECT_EQ(text(**block), first);
  auto rest = decoder.next_block();
  ASSERT_TRUE(rest);
  EXPECT_FALSE(*rest);
  EXPECT_EQ(decoder.buffered(), second.size());
  // Grown past the limit by the next chunk, the unfinished block fails.
  decoder.feed(std::string(kMaxSseEventBytes, 'c'));
  EXPECT_FALSE(decoder.next_block());
}

TEST(SseDecoder, FinishEmptiesTheDecoder) {
  SseDecoder decoder;
  decoder.feed("data: a\n\ndata: b\r");
  ASSERT_TRUE(decoder.next_block());
  EXPECT_EQ(text(decoder.finish()), "data: b\r");
  EXPECT_EQ(decoder.buffered(), 0u);
  EXPECT_TRUE(decoder.finish().empty());
  decoder.feed("\n\n");  // a fresh stream: the earlier CR is gone
  auto block = decoder.next_block();
  ASSERT_TRUE(block && *block);
  EXPECT_EQ(text(**block), "\n");
}

TEST(DrainToVec, TakesTheFrontAndKeepsTheRestInOrder) {
  struct Case {
    std::string buffer;
    std::size_t count;
    std::string taken;
    std::string rest;
  };
  const Case cases[] = {
      {"abcdef", 2, "ab", "cdef"},
      {"abcdef", 0, "", "abcdef"},
      {"abcdef", 6, "abcdef", ""},
      {"abc", 4, "abc", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    Bytes buffer(c.buffer.begin(), c.buffer.end());
    EXPECT_EQ(text(drain_to_vec(buffer, c.count)), c.taken);
    EXPECT_EQ(text(buffer), c.rest);
  }
}

}  // namespace
}  // namespace talvo::protocol
