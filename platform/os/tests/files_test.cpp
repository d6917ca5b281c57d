#include <talvo/os/files.h>
#include <talvo/os/profile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace talvo::os {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvo-os-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using Files = TempDir;

TEST_F(Files, CreateNewRefusesAnExistingFileAndTruncateReplacesIt) {
  fs::path path = dir_ / "key";
  {
    auto file = open_for_writing(path, CreateMode::CreateNew);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->write_all(std::string_view("first\n")));
    EXPECT_FALSE(file->flush_to_disk());
    EXPECT_FALSE(file->close());
  }
  auto again = open_for_writing(path, CreateMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(*read_file(path), "first\n");

  auto truncated = open_for_writing(path, CreateMode::Truncate);
  ASSERT_TRUE(truncated);
  EXPECT_FALSE(truncated->write_all(std::string_view("2")));
  truncated->close();
  EXPECT_EQ(*read_file(path), "2");
}

TEST_F(Files, ReadFailsWithTheSystemErrorForMissingFilesAndFolders) {
  auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST_F(Files, ReplaceMovesOverAnExistingFile) {
  ASSERT_TRUE(open_for_writing(dir_ / "a", CreateMode::CreateNew)->write_all(std::string_view("new")) ==
              std::error_code{});
  ASSERT_TRUE(open_for_writing(dir_ / "b", CreateMode::CreateNew)->write_all(std::string_view("old")) ==
              std::error_code{});
  EXPECT_FALSE(replace_file(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(*read_file(dir_ / "b"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST(Profile, HomeVariableWinsAndTheUserDatabaseStandsInWhenItIsEmpty) {
  const char* saved = std::getenv("HOME");
  std::string saved_value = saved ? saved : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(profile_folder(), fs::path("/some/home"));
  setenv("HOME", "", 1);
  auto fallback = profile_folder();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->empty());
  if (saved) setenv("HOME", saved_value.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace talvo::os
