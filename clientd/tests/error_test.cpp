#include "error.h"

#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

TEST(Error, ChainTextJoinsCausesOutermostFirst) {
  Error e = Error("No such file or directory (os error 2)").context("reading /x/clientd.toml");
  EXPECT_EQ(e.message(), "reading /x/clientd.toml");
  EXPECT_EQ(e.chain_text(), "reading /x/clientd.toml: No such file or directory (os error 2)");
}

TEST(Error, MultiLineForms) {
  struct Case {
    Error error;
    const char* expected;
  };
  const Case cases[] = {
      {Error("no home directory"), "no home directory"},
      {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {Error("c").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: c"},
      {Error("line one\nline two").context("outer"), "outer\n\nCaused by:\n    line one\n    line two"},
      {Error("x\ny").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: x\n       y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.multi_line(), c.expected);
}

TEST(Error, WithContextLeavesSuccessAlone) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "outer"), 5);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(bad, "outer").error().chain_text(), "outer: inner");
}

}  // namespace
}  // namespace talvo::clientd
