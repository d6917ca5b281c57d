/*
 * Tests the session key file helpers and sub-account derivation. create_session_key_file makes a
 * key, writes its secret as 64 lowercase hex digits plus a newline, creates missing parent folders
 * and refuses an existing file unless forced. load_session_key reads the file back, accepting
 * surrounding white space and a 0x prefix. Failures surface as error chains that name the path.
 * derive_sub_account is checked against keccak256 over 64 zero bytes.
 */
#include "config/key_file.h"

#include <talvo/os/files.h>
#include <talvo/protocol/keccak.h>
#include <talvo/testing/system_text.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <vector>

namespace talvo::clientd {
namespace {

namespace fs = std::filesystem;
namespace protocol = talvo::protocol;
using talvo::testing::FileFailure;
using talvo::testing::system_text;

class KeyFiles : public ::testing::Test {
 protected:
  const talvo::testing::TempDir dir_;
};

TEST_F(KeyFiles, CreateWritesSixtyFiveBytesAndRefusesToOverwriteWithoutForce) {
  // Two missing parent folders show that creation builds the whole path.
  fs::path path = dir_.path() / "a" / "b" / "session.key";
  auto first = create_session_key_file(path, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  std::string text = *talvo::os::read_file(path);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text, first->secret_hex() + "\n");
  // The first non-hex character is the newline at index 64, so the secret is exactly 64 lowercase
  // hex digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);

  auto second = create_session_key_file(path, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain_text(), path.string() + " already exists; pass --force to replace it");
  // The refusal leaves the existing file unchanged.
  EXPECT_EQ(*talvo::os::read_file(path), text);

  auto forced = create_session_key_file(path, true);
  ASSERT_TRUE(forced);
  // Forcing writes a new key, and loading the file returns that new key.
  EXPECT_NE(forced->public_key(), first->public_key());
  EXPECT_EQ(load_session_key(path)->public_key(), forced->public_key());
  EXPECT_EQ(*talvo::os::read_file(path), forced->secret_hex() + "\n");
}

// On Windows the file takes the access rights of its folder (the profile's are the user's own):
// the mode bits are POSIX's alone.
TEST_F(KeyFiles, KeysAreReadableByTheirOwnerOnlyAndAReplacementLeavesNoTemporaryFile) {
  fs::path path = dir_.path() / "session.key";
  // On POSIX the mode must be exactly owner read and write, both after creation and after a forced
  // replacement.
  const auto expect_owner_only = [&path] {
#ifndef _WIN32
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  };
  ASSERT_TRUE(create_session_key_file(path, false));
  expect_owner_only();
  ASSERT_TRUE(create_session_key_file(path, true));
  expect_owner_only();
  std::vector<std::string> names;
  // After the replacement the folder holds only session.key, so no temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"session.key"});
}

TEST_F(KeyFiles, CreateFailures) {
  dir_.write("file", "x");
  // A parent path that is a plain file fails with an error that has no causes.
  EXPECT_EQ(create_session_key_file(dir_.path() / "file" / "k", false).error().causes().size(), 0u);
  // Forcing over a folder still fails, with the system's text as the cause under "creating
  // <path>".
  auto folder = create_session_key_file(dir_.path(), true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain_text(),
            "creating " + dir_.path().string() + ": " + system_text(FileFailure::FolderAsFile));
}

TEST_F(KeyFiles, LoadTakesSurroundingWhiteSpaceAndRefusesOtherText) {
  std::string hex(64, 'a');
  // A CRLF ending, leading spaces, a 0x prefix and uppercase hex are all accepted.
  EXPECT_TRUE(load_session_key(dir_.write("crlf", hex + "\r\n")));
  EXPECT_TRUE(load_session_key(dir_.write("prefixed", "  0x" + std::string(64, 'B') + "\n")));
  struct Case {
    std::string name;
    std::string text;
    std::string chain;
  };
  std::string reading = "reading the session key ";
  std::string hint = " (create one with `talvo-clientd keys new`)";
  // A wrong length and a non-hex digit share one malformed-hex message without the path. Read
  // failures name the path and add the hint for creating a key.
  const Case cases[] = {
      {"short", std::string(63, 'a'), "the session key file is malformed: malformed hex: session key"},
      {"bad", std::string(63, 'a') + "g", "the session key file is malformed: malformed hex: session key"},
      {"latin1", "\xe9", reading + (dir_.path() / "latin1").string() + hint + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load_session_key(dir_.write(c.name, c.text)).error().chain_text(), c.chain) << c.name;
  EXPECT_EQ(load_session_key(dir_.path() / "absent").error().chain_text(),
            reading + (dir_.path() / "absent").string() + hint + ": " + system_text(FileFailure::MissingFile));
  EXPECT_EQ(load_session_key(dir_.path()).error().chain_text(),
            reading + dir_.path().string() + hint + ": " + system_text(FileFailure::FolderAsFile));
}

TEST(SubAccount, IsTheLowTwentyBytesOfKeccakOverTheAbiEncoding) {
  // A zero address and a zero hash form two 32-byte ABI words, so the expected value is the last
  // 20 bytes of keccak256 over 64 zero bytes.
  std::array<std::uint8_t, 64> zeros{};
  protocol::Hash32 digest = protocol::keccak256(zeros);
  protocol::Address expected{};
  std::copy(digest.end() - 20, digest.end(), expected.begin());
  EXPECT_EQ(derive_sub_account(protocol::Address{}, protocol::Hash32{}), expected);
  EXPECT_EQ(protocol::format_address(expected), "0x3f17f1962b36e491b30a40b2405849e597ba5fb5");
}

}  // namespace
}  // namespace talvo::clientd
