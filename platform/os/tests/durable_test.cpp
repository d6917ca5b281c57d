/*
 * Tests write_file_replacing, which writes new content for a file and swaps it in for the old
 * content. The fixture gives each test a fresh temporary folder and two helpers. names() lists
 * every entry beneath the folder, sorted. holds_a_temporary_file() looks for a top-level name
 * beginning with ".tmp". Each test checks the content read back, and uses names() to show that
 * nothing is left beside the target, even after a failure or while a reader holds the file open.
 */
#include <talvo/os/durable.h>
#include <talvo/os/files.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::os {
namespace {

namespace fs = std::filesystem;

class DurableWrite : public ::testing::Test {
 protected:
  // Recurses, so folders created on the way to the target appear by their bare names; sorting
  // makes the comparison independent of the iterator's order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Searches only the top level; in the reader test, finding a match shows that the writer has
  // begun.
  bool holds_a_temporary_file() const {
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with(".tmp")) return true;
    return false;
  }
  const talvo::testing::TempDir dir_;
};

TEST_F(DurableWrite, CreatesFoldersAndReplacesTheOldContentWhole) {
  fs::path path = dir_.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_file_replacing(path, "first"));
  EXPECT_EQ(*read_file(path), "first");
  ASSERT_TRUE(write_file_replacing(path, "second, longer"));
  EXPECT_EQ(*read_file(path), "second, longer");
  ASSERT_TRUE(write_file_replacing(path, ""));
  EXPECT_EQ(*read_file(path), "");
  // After three writes, only the two created folders and the target remain, so no temporary file
  // was left behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "state.json"}));
}

TEST_F(DurableWrite, AFailedMoveLeavesTheOldFileAndNoTemporaryFile) {
  // A folder that holds a file cannot be replaced by a file: the move fails.
  fs::path path = dir_.path() / "state.json";
  fs::create_directories(path / "inside");
  auto written = write_file_replacing(path, "new");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
  // The folder and its nested file are untouched, and no temporary file sits beside them.
  EXPECT_EQ(names(), (std::vector<std::string>{"inside", "state.json"}));
}

// Windows refuses the replacement while another program holds the file open (wine while anyone
// does); POSIX renames over it at once. Either way the new content arrives once the reader lets go.
TEST_F(DurableWrite, AReaderHoldingTheFileOnlyDelaysTheReplacement) {
  const fs::path path = dir_.path() / "state.json";
  ASSERT_TRUE(write_file_replacing(path, "old"));
  // Kept in an optional so that reset() can close the file at a chosen moment while the writer is
  // still running.
  auto reader = std::make_optional<std::ifstream>(path, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  // Runs on its own thread so that the test can release the reader while the write is still under
  // way.
  auto written = std::async(std::launch::async, [&path] { return write_file_replacing(path, "new"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the writer has made its temporary file or has already finished, as it may at once
  // on POSIX. The test fails after 30 seconds.
  while (!holds_a_temporary_file() && written.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  // Gives the writer the time to meet a refusal; the test shows the same without it, only less.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reader.reset();
  // Blocks until the write returns; where the platform refuses the replacement, that happens only
  // after the reader has closed.
  auto result = written.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*read_file(path), "new");
  // Only the target remains, so the temporary file was not left behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json"}));
}

TEST_F(DurableWrite, AReaderThatNeverLetsGoLeavesTheOldFileWhole) {
  const fs::path path = dir_.path() / "state.json";
  ASSERT_TRUE(write_file_replacing(path, "old"));
  std::ifstream reader(path, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  // Called on this thread while the reader stays open, so the expected outcome differs by
  // platform.
  auto written = write_file_replacing(path, "new");
#ifdef _WIN32
  // Windows refuses the replacement, and the old content must still be whole.
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
  EXPECT_EQ(*read_file(path), "old");
#else
  // POSIX renames over the open file; the open reader keeps the old file.
  ASSERT_TRUE(written);
  EXPECT_EQ(*read_file(path), "new");
#endif
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json"}));
}

TEST_F(DurableWrite, AFolderThatCannotBeCreatedIsTheSystemsError) {
  // Puts a plain file where the next write would need a folder.
  ASSERT_TRUE(write_file_replacing(dir_.path() / "plain", "x"));
  auto written = write_file_replacing(dir_.path() / "plain" / "state.json", "y");
  ASSERT_FALSE(written);
  // The failed folder creation leaves no partial folder and no temporary file.
  EXPECT_EQ(names(), (std::vector<std::string>{"plain"}));
}

}  // namespace
}  // namespace talvo::os
