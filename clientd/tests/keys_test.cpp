#include "keys.h"

#include <talvo/os/files.h>
#include <talvo/protocol/keccak.h>

#include <gtest/gtest.h>

#include <fstream>

namespace talvo::clientd {
namespace {

namespace fs = std::filesystem;
namespace protocol = talvo::protocol;

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvo-keys-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(KeyFiles, CreateWritesSixtyFiveBytesAndRefusesToOverwriteWithoutForce) {
  fs::path path = dir_ / "a" / "b" / "session.key";
  auto first = create_session_key_file(path, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  std::string text = *talvo::os::read_file(path);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text, first->secret_hex() + "\n");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);

  auto second = create_session_key_file(path, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain_text(), path.string() + " already exists; pass --force to replace it");
  EXPECT_EQ(*talvo::os::read_file(path), text);

  auto forced = create_session_key_file(path, true);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->public_key(), first->public_key());
  EXPECT_EQ(load_session_key(path)->public_key(), forced->public_key());
}

TEST_F(KeyFiles, CreateFailures) {
  write("file", "x");
  EXPECT_EQ(create_session_key_file(dir_ / "file" / "k", false).error().causes().size(), 0u);
  auto folder = create_session_key_file(dir_, true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain_text(), "creating " + dir_.string() + ": Is a directory");
}

TEST_F(KeyFiles, LoadTakesSurroundingWhiteSpaceAndRefusesOtherText) {
  std::string hex(64, 'a');
  EXPECT_TRUE(load_session_key(write("crlf", hex + "\r\n")));
  EXPECT_TRUE(load_session_key(write("prefixed", "  0x" + std::string(64, 'B') + "\n")));
  struct Case {
    std::string name;
    std::string text;
    std::string chain;
  };
  std::string reading = "reading the session key ";
  std::string hint = " (create one with `talvo-clientd keys new`)";
  const Case cases[] = {
      {"short", std::string(63, 'a'), "the session key file is malformed: malformed hex: session key"},
      {"bad", std::string(63, 'a') + "g", "the session key file is malformed: malformed hex: session key"},
      {"latin1", "\xe9", reading + (dir_ / "latin1").string() + hint + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_session_key(write(c.name, c.text)).error().chain_text(), c.chain) << c.name;
  EXPECT_EQ(load_session_key(dir_ / "absent").error().chain_text(),
            reading + (dir_ / "absent").string() + hint + ": No such file or directory");
  EXPECT_EQ(load_session_key(dir_).error().chain_text(), reading + dir_.string() + hint + ": Is a directory");
}

TEST(SubAccount, IsTheLowTwentyBytesOfKeccakOverTheAbiEncoding) {
  std::array<std::uint8_t, 64> zeros{};
  protocol::Hash32 digest = protocol::keccak256(zeros);
  protocol::Address expected{};
  std::copy(digest.end() - 20, digest.end(), expected.begin());
  EXPECT_EQ(derive_sub_account(protocol::Address{}, protocol::Hash32{}), expected);
  EXPECT_EQ(protocol::format_address(expected), "0x3f17f1962b36e491b30a40b2405849e597ba5fb5");
}

TEST(Summary, SevenLinesWithTheVaultAndEndpointOfTheChain) {
  const std::string key = "0x" + std::string(64, '0');
  const std::string sub = "0x3f17f1962b36e491b30a40b2405849e597ba5fb5";
  auto lines = [&](std::string vault, std::string rpc) {
    return "Session key (bytes32): " + key + "\nMaster owner:          0x0000000000000000000000000000000000000000\n"
           "Sub-account:           " + sub + "\n\n"
           "Fund and spawn it from the master wallet, for example with Foundry (1 day, 0.002 ETH):\n"
           "  cast send " + vault + " \"depositAndSpawn(bytes32,uint256)\" " + key + " 86400 \\\n"
           "    --value 0.002ether --rpc-url " + rpc + " --account <master keystore>\n";
  };
  EXPECT_EQ(*session_key_summary(key, protocol::Address{}, nullptr), lines("<vault>", "https://mainnet.base.org"));
  Config config;
  config.deployment.vault.fill(0x11);
  const std::string vault = "0x1111111111111111111111111111111111111111";
  for (auto [chain, rpc] : {std::pair<std::uint64_t, std::string>{kMainnet.id, "https://mainnet.base.org"},
                            {kTestnet.id, "https://sepolia.base.org"},
                            {1, "<rpc url>"}}) {
    config.deployment.chain_id = chain;
    EXPECT_EQ(*session_key_summary(key, protocol::Address{}, &config), lines(vault, rpc)) << chain;
  }
}

}  // namespace
}  // namespace talvo::clientd
