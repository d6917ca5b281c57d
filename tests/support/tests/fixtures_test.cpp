#include <talvo/testing/scoped_env.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TempDir, EachIsItsOwnAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir dir;
    TempDir other;
    EXPECT_NE(dir.path(), other.path());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const fs::path nested = dir.write("a/b/c.txt", std::string_view("one\0two", 7));
    EXPECT_EQ(nested, dir.path() / "a" / "b" / "c.txt");
    EXPECT_EQ(slurp(nested), std::string("one\0two", 7));
    dir.write("a/b/c.txt", "shorter");
    EXPECT_EQ(slurp(nested), "shorter");
    const std::vector<std::uint8_t> bytes{0x00, 0xFF};
    EXPECT_EQ(slurp(dir.write("bytes", bytes)), std::string("\0\xFF", 2));
    kept = dir.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, AFileThatCannotBeWrittenThrows) {
  TempDir dir;
  dir.write("file", "x");
  EXPECT_THROW(dir.write("file/inside", "y"), std::runtime_error);
}

// The variable as the program reads it: on Windows the system's copy, which (unlike the C
// runtime's) can hold an empty value.
std::optional<std::string> variable(const char* name) {
#ifdef _WIN32
  char value[256];
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableA(name, value, sizeof value);
  if (size == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::string(value, size);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

TEST(ScopedEnv, RestoresTheValueOrTheAbsenceItFound) {
  const char* name = "TALVO_SCOPED_ENV_TEST";
  const ScopedEnv absent(name, std::nullopt);
  {
    ScopedEnv set(name, "first");
    EXPECT_EQ(variable(name), "first");
    {
      ScopedEnv unset(name, std::nullopt);
      EXPECT_EQ(variable(name), std::nullopt);
      unset.set("");
      EXPECT_EQ(variable(name), "");
    }
    EXPECT_EQ(variable(name), "first");
    set.unset();
    EXPECT_EQ(variable(name), std::nullopt);
  }
  EXPECT_EQ(variable(name), std::nullopt);
}

}  // namespace
}  // namespace talvo::testing
