// The engine's limits never stop a built-in detector on a body of the largest accepted size: the
// texts below are the worst cases of each pattern (deep backtracking stacks, long runs that every
// start position could scan), each 16 MiB.
#include "redact/redact.h"

#include <gtest/gtest.h>
#include <talvo/testing/text.h>

#include <string>

namespace talvo::clientd {
namespace {

using talvo::testing::repeat_to;

constexpr std::size_t kLargestBody = 16 * 1024 * 1024;

struct Worst {
  const char* what;
  std::string text;
  std::uint64_t count;
};

TEST(RedactLimits, BuiltinDetectorsFinishOnTheLargestBody) {
  const std::size_t n = kLargestBody;
  std::string labels = "x@" + repeat_to("a.", n - 6) + "com";
  std::string labels_failing = "x@" + repeat_to("a.", n - 3) + "1";
  std::string hex_one_colon = "1:" + repeat_to("a", n - 2);
  std::string local_run = repeat_to("a.", n - 9) + " @x.com";
  std::string closing = "1" + repeat_to(")", n - 1);
  const Worst cases[] = {
      {"domain of 8 Mi labels", labels, 1},
      {"domain of 8 Mi labels without a top-level label", labels_failing, 0},
      {"local part run ending before '@'", local_run, 0},
      {"colons", repeat_to(":", n), 0},
      {"hex run after one colon", hex_one_colon, 0},
      {"hex run", repeat_to("0123456789abcdef", n), 0},
      {"digit run", repeat_to("0123456789", n), 0},
      {"digits and blanks", repeat_to("1 ", n), 0},
      {"dotted digits", repeat_to("1.", n), 0},
      {"digit and closing parentheses", closing, 0},
  };
  const Redactor redactor;
  for (const auto& c : cases) {
    auto redacted = redact_text(redactor, c.text);
    ASSERT_TRUE(redacted) << c.what << ": " << redacted.error().chain_text();
    EXPECT_EQ(redacted->count, c.count) << c.what;
  }
}

}  // namespace
}  // namespace talvo::clientd
