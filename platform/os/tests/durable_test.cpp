#include <talvo/os/durable.h>
#include <talvo/os/files.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

namespace talvo::os {
namespace {

namespace fs = std::filesystem;

class DurableWrite : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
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
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "state.json"}));
}

TEST_F(DurableWrite, AFailedMoveLeavesTheOldFileAndNoTemporaryFile) {
  // A folder that holds a file cannot be replaced by a file: the move fails.
  fs::path path = dir_.path() / "state.json";
  fs::create_directories(path / "inside");
  auto written = write_file_replacing(path, "new");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"inside", "state.json"}));
}

TEST_F(DurableWrite, AFolderThatCannotBeCreatedIsTheSystemsError) {
  ASSERT_TRUE(write_file_replacing(dir_.path() / "plain", "x"));
  auto written = write_file_replacing(dir_.path() / "plain" / "state.json", "y");
  ASSERT_FALSE(written);
  EXPECT_EQ(names(), (std::vector<std::string>{"plain"}));
}

}  // namespace
}  // namespace talvo::os
