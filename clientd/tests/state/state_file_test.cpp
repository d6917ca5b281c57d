/*
 * Tests how the state file is written, saved and loaded, using files in a temporary folder. Each
 * test either writes raw text or calls save_state, then reads the file back with load_state for
 * kDeployment and kSubAccount. It compares the result with sample(), with fresh_state, or with an
 * expected error. The loader accepts forms the writer never produces. It refuses malformed text
 * with "parsing <path>: " followed by the reader's message and column.
 */
#include "state/state_file.h"

#include <talvo/os/files.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace talvo::clientd {
namespace {

namespace fs = std::filesystem;
using protocol::MicroUsd;
using protocol::Wei;

// Every load in these tests asks for this deployment and sub-account; a file naming any other
// loads as a fresh state.
constexpr std::string_view kDeployment = "84532:0x1111111111111111111111111111111111111111";
constexpr std::string_view kSubAccount = "0x3f17f1962b36e491b30a40b2405849e597ba5fb5";

class StateFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) { return dir_.write("state.json", text); }
  // A document with the given amount text for `verified` and the rest as written.
  static std::string document(std::string_view verified, std::string_view rest = "") {
    // `verified` is spliced in unquoted, so the caller picks a JSON number ("7") or a string
    // (R"("7")"). `rest` goes after last_sent and before the closing brace. The fixed text before
    // the value is 135 characters, so the value starts at column 136.
    return "{\"deployment\":\"" + std::string(kDeployment) + "\",\"sub_account\":\"" + std::string(kSubAccount) +
           "\",\"verified\":" + std::string(verified) +
           ",\"acknowledged\":\"2\",\"abandoned\":\"3\",\"last_sent\":\"1\"" + std::string(rest) + "}";
  }
  const talvo::testing::TempDir dir_;
};

// The values sit at the edges: acknowledged at the 128-bit maximum, last_sent at zero, and an
// agent name holding a quote that has to be escaped.
State sample() {
  State state = fresh_state(std::string(kDeployment), std::string(kSubAccount));
  state.verified = Wei(1000);
  state.acknowledged = Wei::max();
  state.abandoned = Wei(22);
  state.last_sent = Wei(0);
  state.agents["default"] = DailySpend{"2026-12-16", MicroUsd(2500000)};
  state.agents["b\"ot"] = DailySpend{"2026-12-15", MicroUsd(1)};
  return state;
}

TEST_F(StateFile, WritesTheExactPrettyFormAndReadsItBack) {
  // Amounts are written as quoted decimal strings, the maximum in full as 39 digits. The agent
  // "b\"ot" comes before "default", the reverse of how sample() inserts them.
  EXPECT_EQ(serialize_state(sample()),
            "{\n"
            "  \"deployment\": \"84532:0x1111111111111111111111111111111111111111\",\n"
            "  \"sub_account\": \"0x3f17f1962b36e491b30a40b2405849e597ba5fb5\",\n"
            "  \"verified\": \"1000\",\n"
            "  \"acknowledged\": \"340282366920938463463374607431768211455\",\n"
            "  \"abandoned\": \"22\",\n"
            "  \"last_sent\": \"0\",\n"
            "  \"agents\": {\n"
            "    \"b\\\"ot\": {\n"
            "      \"day\": \"2026-12-15\",\n"
            "      \"spent_micros\": \"1\"\n"
            "    },\n"
            "    \"default\": {\n"
            "      \"day\": \"2026-12-16\",\n"
            "      \"spent_micros\": \"2500000\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_TRUE(serialize_state(fresh_state("d", "s")).ends_with("\"last_sent\": \"0\",\n  \"agents\": {}\n}"));
  // Neither folder exists yet, so save_state must create the missing parents.
  auto path = dir_.path() / "nested" / "folder" / "state.json";
  ASSERT_TRUE(save_state(path, sample()));
  auto loaded = load_state(path, kDeployment, kSubAccount);
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  EXPECT_EQ(*loaded, sample());
}

// A missing file or missing folder is not an error here; a folder standing at the path is one (see
// the end of the refusal test).
TEST_F(StateFile, AMissingFileOrFolderIsAFreshState) {
  for (auto path : {dir_.path() / "state.json", dir_.path() / "no" / "such" / "state.json"}) {
    auto loaded = load_state(path, kDeployment, kSubAccount);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, fresh_state(std::string(kDeployment), std::string(kSubAccount)));
  }
}

TEST_F(StateFile, AnotherDeploymentOrSubAccountStartsFresh) {
  // This is the sub-account in upper case, with the 'x' of "0x" set back. It differs only in the
  // case of its hex digits, and it still loads as another sub-account.
  std::string upper(kSubAccount);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper[1] = 'x';
  for (const auto& [deployment, sub] :
       {std::pair{std::string("1:0x1111111111111111111111111111111111111111"), std::string(kSubAccount)},
        std::pair{std::string(kDeployment), upper}}) {
    State other = sample();
    other.deployment = deployment;
    other.sub_account = sub;
    auto path = write(serialize_state(other));
    auto loaded = load_state(path, kDeployment, kSubAccount);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, fresh_state(std::string(kDeployment), std::string(kSubAccount)));
    EXPECT_TRUE(fs::exists(path));  // left in place for the next save to replace
  }
}

TEST_F(StateFile, ReadsWhatTheWriterNeverWrites) {
  struct Case {
    const char* name;
    std::string text;
    Wei verified;
    std::size_t agents;
  };
  const std::string spend = R"({"day":"x","spent_micros":5})";
  // 18446744073709551615 is the largest bare integer accepted; one more is refused in the next
  // test. Larger values must be quoted, up to 39 digits. The array form lists deployment,
  // sub_account and the four amounts, with an optional object of [day, spent] agents.
  const Case cases[] = {
      {"integer amount", document("7"), Wei(7), 0},
      {"largest integer", document("18446744073709551615"), Wei(18446744073709551615ull), 0},
      {"plus sign", document(R"("+7")"), Wei(7), 0},
      {"39 digits", document(R"("340282366920938463463374607431768211455")"), Wei::max(), 0},
      {"unknown keys at both levels",
       document("1", R"(,"extra":[1,{}],"agents":{"a":{"day":"d","spent_micros":"1","x":null}})"), Wei(1), 1},
      {"a repeated agent keeps the later entry", document("1", ",\"agents\":{\"a\":" + spend + ",\"a\":" + spend + "}"),
       Wei(1), 1},
      {"array forms",
       "[\"" + std::string(kDeployment) + "\",\"" + std::string(kSubAccount) + "\",9,0,0,0,{\"a\":[\"d\",\"4\"]}]",
       Wei(9), 1},
      {"array form without agents",
       "[\"" + std::string(kDeployment) + "\",\"" + std::string(kSubAccount) + "\",9,0,0,0]", Wei(9), 0},
      {"white space after the value", document("1") + " \t\r\n", Wei(1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_state(write(c.text), kDeployment, kSubAccount);
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    EXPECT_EQ(loaded->verified, c.verified);
    EXPECT_EQ(loaded->agents.size(), c.agents);
  }
}

TEST_F(StateFile, RefusesBrokenFilesWithThePathAndTheReadersMessage) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Columns mark where the reader stopped: "-1" fills columns 136–137, so it is reported at 137.
  // "1" closes at 187 and the brace at 188, so a trailing "x" is at 189.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {document("-1"), "data did not match any variant of untagged enum Raw at line 1 column 137"},
      {document("1.5"), "data did not match any variant of untagged enum Raw at line 1 column 138"},
      {document("18446744073709551616"), "data did not match any variant of untagged enum Raw at line 1 column 155"},
      {document(R"("")"), "cannot parse integer from empty string at line 1 column 137"},
      {document(R"(" 1")"), "invalid digit found in string at line 1 column 139"},
      {document(R"("340282366920938463463374607431768211456")"),
       "number too large to fit in target type at line 1 column 176"},
      {document("1", R"(,"verified":"1")"), "duplicate field `verified` at line 1 column 198"},
      {R"({"deployment":"d"})", "missing field `sub_account` at line 1 column 18"},
      {document("1", R"(,"agents":{"a":{"day":"d"}})"), "missing field `spent_micros` at line 1 column 213"},
      {document("1") + "x", "trailing characters at line 1 column 189"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = write(c.text);
    auto loaded = load_state(path, kDeployment, kSubAccount);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().chain_text(), "parsing " + path.string() + ": " + c.cause);
  }
  // A folder at the path fails at reading, not parsing. message() gives only the outermost text,
  // "reading <path>".
  fs::create_directories(dir_.path() / "folder");
  auto unreadable = load_state(dir_.path() / "folder", kDeployment, kSubAccount);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "reading " + (dir_.path() / "folder").string());
}

}  // namespace
}  // namespace talvo::clientd
