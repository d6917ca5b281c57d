// The main of every test program: GoogleTest's, after leaving a sign that the program has begun.
//
// Under wine a program now and then ends before its main, without a word (seen once in a whole
// suite, as a test that "failed" in 60 ms). scripts/wine-run names a file in TALVO_TEST_STARTED
// and starts the program again only when that file is missing: a test that fails once it has
// begun is never run twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (const char* started = std::getenv("TALVO_TEST_STARTED"))
    if (std::FILE* sign = std::fopen(started, "w")) std::fclose(sign);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
