// The relay's handling of blocks, fed piece by piece as the gateway's stream would come.
#include "agents/spend.h"
#include "chat/sse_relay.h"
#include "ledger/in_flight.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvo::clientd {
namespace {

using protocol::MicroUsd;
using protocol::Wei;

// One agent, "a", shares a single ledger across every relay a test builds. Abandoned totals
// therefore add up across relays.
class RelayTest : public ::testing::Test {
 protected:
  // Reserves 1,000,000 micro-USD of spend for the agent and admits one in-flight record.
  InFlight admit() {
    auto reservation = reserve_spend(agents_, agent_, MicroUsd(1'000'000), "2026-03-02");
    EXPECT_TRUE(reservation);
    // The price is 3,000,000 input and 15,000,000 output micro-USD per million tokens, that is 3
    // and 15 per token. Wei(1'000'000'000'000) is the worst case booked when the record is
    // abandoned. The last member is the 100 input tokens.
    PricedRequest priced{protocol::ModelPrice{MicroUsd(3'000'000), MicroUsd(15'000'000), std::nullopt},
                         MicroUsd(3'000'000'000), Wei(1'000'000'000'000), MicroUsd(1'000'000), 100};
    return admit_in_flight(ledger_, notice_, std::move(priced), std::move(reservation).value());
  }

  // Feeds `pieces` in order and gives every chunk queued for the agent.
  std::vector<std::string> relay(SseRelay& relay, const std::vector<std::string>& pieces, bool end = true) {
    std::vector<std::string> out;
    // Drains after each piece, so chunks come out in the order the relay releases them.
    for (const auto& piece : pieces) {
      relay.take_piece(piece);
      while (auto chunk = relay.next_ready()) out.push_back(*chunk);
    }
    // take_end is skipped when end is false, so an unfinished last block stays held back.
    if (end) relay.take_end();
    while (auto chunk = relay.next_ready()) out.push_back(*chunk);
    return out;
  }

  // Copies only the three totals the tests compare, read under the ledger's lock.
  Ledger ledger() const {
    return ledger_->with_lock([](const Ledger& l) {
      Ledger copy;
      copy.verified = l.verified;
      copy.acknowledged = l.acknowledged;
      copy.abandoned = l.abandoned;
      return copy;
    });
  }

  std::shared_ptr<SharedLedger> ledger_ = std::make_shared<SharedLedger>();
  Notify notice_;
  AgentConfig agent_{"a", std::nullopt, std::nullopt, true, std::nullopt};
  std::shared_ptr<Agents> agents_ =
      std::make_shared<Agents>(std::map<std::string, AgentConfig>{{"a", agent_}},
                               NameMap<std::shared_ptr<const Policy>>{}, std::map<std::string, DailySpend>{});
};

TEST_F(RelayTest, BlocksAreCutAtTheirEmptyLineWhicheverWayTheyArrive) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> relayed;
    bool end;
  };
  const std::vector<Case> cases = {
      {{"data: 1\r\n\r\n"}, {"data: 1\r\n\r\n"}, false},
      {{"data: 1\n\n"}, {"data: 1\n\n"}, false},
      // A CR at the end could still become CR LF: the block closes only on the next byte.
      {{"data: 1\r\r"}, {}, false},
      {{"data: 1\r\r", "x"}, {"data: 1\r\r"}, false},
      {{"data: 1\r", "\n\r\n"}, {"data: 1\r\n\r\n"}, false},
      {{"data: 1\n\ndata: 2\n\n"}, {"data: 1\n\n", "data: 2\n\n"}, false},
      {{"da", "ta: 1", "\n", "\n"}, {"data: 1\n\n"}, false},
      {{"\n"}, {"\n"}, false},
      {{": ping\n\n", "data: not json\n\n"}, {": ping\n\n", "data: not json\n\n"}, false},
      // At the end, an unfinished block goes out raw, white space alone does not.
      {{"data: 1\n\n", "data: 2"}, {"data: 1\n\n", "data: 2"}, true},
      {{"data: 1\n\n", " \r\n\t"}, {"data: 1\n\n"}, true},
  };
  // A fresh relay for each case, so no partial block carries over.
  for (const auto& c : cases) {
    SseRelay relay(admit(), false);
    EXPECT_EQ(this->relay(relay, c.pieces, c.end), c.relayed);
  }
}

// Of the five pieces, only the content chunk and [DONE] reach the agent. The usage chunk is
// dropped because include_usage is false, and both charge comments are taken out.
TEST_F(RelayTest, ChargeCommentIsTakenOutAndSettledOnce) {
  SseRelay relay(admit(), false);
  const std::string usage = R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})";
  auto out = this->relay(relay, {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n", usage + "\n\n",
                                 ": talvo-charge wei=100 cumulative=100\n\n", ": talvo-charge wei=5 cumulative=105\n\n",
                                 "data: [DONE]\n\n"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "data: [DONE]\n\n");
  EXPECT_FALSE(relay.holds_in_flight());
  // Only the first charge settles, giving 100 and not 105. After it the relay no longer holds the
  // in-flight record.
  EXPECT_EQ(ledger().verified, Wei(100));
  EXPECT_EQ(ledger().acknowledged, Wei(100));
  ASSERT_TRUE(relay.usage());
  EXPECT_EQ(relay.usage()->completion_tokens, 2u);
}

// Both blocks reach the agent: the mixed block as an event, and the unfinished comment raw at the
// end. No charge is taken, so the record stays held.
TEST_F(RelayTest, OnlyAPureCommentBlockIsACharge) {
  SseRelay relay(admit(), false);
  auto out =
      this->relay(relay, {": talvo-charge wei=1 cumulative=1\ndata: {}\n\n", ": talvo-charge wei=1 cumulative=1"});
  // The mixed block is an event; the last, unfinished one goes out unexamined.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(relay.holds_in_flight());
}

TEST_F(RelayTest, UsageOnlyChunksReachTheAgentOnlyWhenAsked) {
  const std::vector<std::string> chunks = {
      R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})"
      "\n\n",
      R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})"
      "\n\n",
      R"(data: {"choices":[],"usage":null})"
      "\n\n",
      R"(data: {"choices":[{"delta":{}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"
      "\n\n",
  };
  for (bool include_usage : {false, true}) {
    SseRelay relay(admit(), include_usage);
    auto out = this->relay(relay, chunks, false);
    // Without include_usage, the first two chunks are dropped: one with an empty choices list and
    // usage, one with usage alone. A null usage, or a chunk that has a choice, still goes through.
    // The usage is recorded either way.
    EXPECT_EQ(out.size(), include_usage ? 4u : 2u);
    EXPECT_TRUE(relay.usage());
  }
}

TEST_F(RelayTest, AnswerTextIsCountedInCharactersForTheEstimate) {
  // Only string values are counted, not keys: "assistant" (9) plus "hi" (2) makes 11.
  EXPECT_EQ(count_json_chars(0, nlohmann::ordered_json::parse(R"({"role":"assistant","content":"hi"})")), 11u);
  // An escaped é counts as one character. Numbers, booleans, null and keys count nothing.
  EXPECT_EQ(count_json_chars(0, nlohmann::ordered_json::parse(R"(["\u00e9", 12, true, {"k": null}])")), 1u);
  // The count saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ(count_json_chars(UINT64_MAX, nlohmann::ordered_json("x")), UINT64_MAX);

  // 5 characters relayed and no charge: abandoned, with 2 output tokens of spend estimated.
  {
    SseRelay relay(admit(), false);
    (void)this->relay(relay, {"data: {\"choices\":[{\"delta\":{\"content\":\"hello\"}}]}\n\n"});
  }
  // The relay is destroyed with no charge seen, so the 10^12 wei worst case is booked.
  EXPECT_EQ(ledger().abandoned, Wei(1'000'000'000'000));
  // 100 input tokens x 3 + 2 output tokens x 15 = 330 micro-dollars.
  EXPECT_EQ(agents_->spend().find("a")->spent, MicroUsd(330));
}

// In both blocks the last unfinished data is never sent.
TEST_F(RelayTest, AnOversizedEventOrAFailureEndsTheStreamAfterWhatIsQueued) {
  {
    SseRelay relay(admit(), false);
    // A single event one byte over kMaxSseEventBytes ends the relay at once. The complete block
    // queued before it is still delivered.
    relay.take_piece("data: 1\n\n" + std::string(protocol::kMaxSseEventBytes + 1, 'x'));
    EXPECT_TRUE(relay.ended());
    EXPECT_EQ(relay.next_ready(), "data: 1\n\n");
    EXPECT_EQ(relay.next_ready(), std::nullopt);
  }
  {
    SseRelay relay(admit(), false);
    // After a failure the partial "data: 2" is dropped, not sent raw the way take_end would send
    // it.
    relay.take_piece("data: 1\n\ndata: 2");
    relay.take_failure("the connection broke");
    EXPECT_EQ(relay.next_ready(), "data: 1\n\n");
    EXPECT_EQ(relay.next_ready(), std::nullopt);
    EXPECT_TRUE(relay.ended());
  }
  // Two abandoned records at 10^12 wei each make 2×10^12 on the shared ledger.
  EXPECT_EQ(ledger().abandoned, Wei(2'000'000'000'000));
}

}  // namespace
}  // namespace talvo::clientd
