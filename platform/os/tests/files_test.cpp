/*
 * Tests open_for_writing, read_file and replace_file inside a fresh temporary folder, and tests
 * profile_folder separately on each platform. Writer calls and replace_file return a
 * std::error_code, so EXPECT_FALSE on them means success. read_file and open_for_writing return an
 * expected whose error is compared with std::errc values.
 */
#include <talvo/os/files.h>
#include <talvo/os/profile.h>
#include <talvo/testing/scoped_env.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace talvo::os {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  const talvo::testing::TempDir dir_;
};

TEST_F(Files, CreateNewRefusesAnExistingFileAndTruncateReplacesIt) {
  fs::path path = dir_.path() / "key";
  {
    // The inner scope ends the writer's life before the same path is opened again.
    auto file = open_for_writing(path, CreateMode::CreateNew);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->write_all(std::string_view("first\n")));
    EXPECT_FALSE(file->flush_to_disk());
    EXPECT_FALSE(file->close());
  }
  auto again = open_for_writing(path, CreateMode::CreateNew);
  ASSERT_FALSE(again);
  // CreateNew reports file_exists and leaves the first content in place.
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(*read_file(path), "first\n");

  auto truncated = open_for_writing(path, CreateMode::Truncate);
  ASSERT_TRUE(truncated);
  EXPECT_FALSE(truncated->write_all(std::string_view("2")));
  // The result of close is ignored; the read below checks the outcome instead.
  truncated->close();
  EXPECT_EQ(*read_file(path), "2");
}

TEST_F(Files, ReadFailsWithTheSystemErrorForMissingFilesAndFolders) {
  auto missing = read_file(dir_.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Opening the temporary folder itself must fail with a system error rather than yield empty
  // content.
  auto folder = read_file(dir_.path());
  ASSERT_FALSE(folder);
#ifdef _WIN32
  // Windows refuses to open a folder as a file rather than saying what it is.
  EXPECT_EQ(folder.error(), std::errc::permission_denied);
#else
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
#endif
}

TEST_F(Files, ReplaceMovesOverAnExistingFile) {
  // Writes two files whose different contents show which one ends up at b.
  ASSERT_TRUE(open_for_writing(dir_.path() / "a", CreateMode::CreateNew)->write_all(std::string_view("new")) ==
              std::error_code{});
  ASSERT_TRUE(open_for_writing(dir_.path() / "b", CreateMode::CreateNew)->write_all(std::string_view("old")) ==
              std::error_code{});
  // Moves a onto b; b takes a's content and a disappears.
  EXPECT_FALSE(replace_file(dir_.path() / "a", dir_.path() / "b"));
  EXPECT_EQ(*read_file(dir_.path() / "b"), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));
}

#ifdef _WIN32
TEST(Profile, IsTheUsersExistingProfileFolder) {
  auto folder = profile_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(fs::is_directory(*folder));
}
#else
TEST(Profile, HomeVariableWinsAndTheUserDatabaseStandsInWhenItIsEmpty) {
  talvo::testing::ScopedEnv home("HOME", "/some/home");
  // A non-empty HOME is returned unchanged as the folder.
  EXPECT_EQ(profile_folder(), fs::path("/some/home"));
  // With HOME empty, the function must still find a non-empty folder elsewhere.
  home.set("");
  auto fallback = profile_folder();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->empty());
}
#endif

}  // namespace
}  // namespace talvo::os
