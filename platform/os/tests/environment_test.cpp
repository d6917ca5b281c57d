/*
 * Tests environment_variable. A ScopedEnv sets or clears one variable for the length of a test,
 * and each case compares the value the function returns.
 */
#include <talvo/os/environment.h>
#include <talvo/testing/scoped_env.h>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvo::os {
namespace {

constexpr const char* kName = "TALVO_OS_TEST_VARIABLE";

TEST(Environment, UnsetEmptyAndNonAsciiValues) {
  // Starting unset separates a missing variable, which gives nullopt, from an empty one.
  talvo::testing::ScopedEnv variable(kName, std::nullopt);
  EXPECT_EQ(environment_variable(kName), std::nullopt);
  variable.set("");
  EXPECT_EQ(environment_variable(kName), "");
  variable.set(
      "gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x94\x91");
  EXPECT_EQ(environment_variable(kName),
            "gr\xC3\xBC\xC3\x9F"
            "e \xF0\x9F\x94\x91");
}

#ifdef _WIN32
TEST(Environment, ALoneSurrogateStaysInvalidUtf8) {
  talvo::testing::ScopedEnv variable(kName, std::nullopt);
  ASSERT_TRUE(SetEnvironmentVariableW(L"TALVO_OS_TEST_VARIABLE", L"a\xD800z"));
  // The unpaired code unit comes back as these three bytes, not replaced and not dropped.
  EXPECT_EQ(environment_variable(kName), "a\xED\xA0\x80z");
}
#endif

}  // namespace
}  // namespace talvo::os
