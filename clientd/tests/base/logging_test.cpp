/*
 * Checks the log line layout, the level filter parsed from a directive string, and the colour
 * switch taken from an environment value. Every formatting case goes through `line` at one fixed
 * instant, so each expected string is exact byte for byte. One case builds spdlog's own log_msg
 * from the same body and passes it to the formatter from make_line_formatter, which shows the
 * installed loggers write the same text. The filter cases show per-target lookups and that any bad
 * directive drops the whole string for a plain info default.
 */
#include "base/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <gtest/gtest.h>

#include <vector>

namespace talvo::clientd::logging {
namespace {

using namespace std::chrono;

// 2026-03-01T09:05:07.123456Z
const system_clock::time_point kTime =
    sys_days{year{2026} / 3 / 1} + hours{9} + minutes{5} + seconds{7} + microseconds{123456};

// Builds the body first because format_line takes text that is already formatted. The same colour
// flag goes to both calls, so field styling and header styling always agree.
std::string line(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
                 bool colour) {
  return format_line(kTime, level, target, format_body(message, fields, colour), colour);
}

// Display fields print as name=value with no quotes. Text fields are quoted and escaped.
TEST(LogLine, PlainLinesWithDisplayAndTextFields) {
  EXPECT_EQ(
      line(Level::info, "talvo_clientd", "talvo-clientd listening; point agents at http://127.0.0.1:9090/v1",
           {display("address", "127.0.0.1:9090"), display("sub_account", "0x00112233445566778899aabbccddeeff00112233")},
           false),
      "2026-03-01T09:05:07.123456Z  INFO talvo_clientd: talvo-clientd listening; point agents at "
      "http://127.0.0.1:9090/v1 address=127.0.0.1:9090 sub_account=0x00112233445566778899aabbccddeeff00112233\n");
  EXPECT_EQ(line(Level::warn, "talvo_clientd::server", "final receipt not sent",
                 {text("error", "the gateway said \"no\": C:\\path\nnext\ttab\x01")}, false),
            "2026-03-01T09:05:07.123456Z  WARN talvo_clientd::server: final receipt not sent "
            "error=\"the gateway said \\\"no\\\": C:\\\\path\\nnext\\ttab\\u{1}\"\n");
}

// The level is padded on the left to five columns. After the single space that follows the
// timestamp, INFO and WARN therefore show two spaces, while TRACE, DEBUG and ERROR show one.
TEST(LogLine, LevelsAreRightAlignedInFive) {
  const std::pair<Level, const char*> cases[] = {{Level::trace, "TRACE"},
                                                 {Level::debug, "DEBUG"},
                                                 {Level::info, " INFO"},
                                                 {Level::warn, " WARN"},
                                                 {Level::err, "ERROR"}};
  for (auto [level, shown] : cases)
    EXPECT_EQ(line(level, "t", "m", {}, false), std::string("2026-03-01T09:05:07.123456Z ") + shown + " t: m\n");
}

// With colour on, the timestamp, the target with its colon, and each '=' are dimmed (ESC[2m).
// Field names are italic (ESC[3m). The level takes its own colour. The message and the values stay
// unstyled.
TEST(LogLine, ColourDimsTimeTargetAndEqualsAndItalicisesNames) {
  EXPECT_EQ(line(Level::err, "talvo_clientd::state", "m", {display("n", "1")}, true),
            "\x1b[2m2026-03-01T09:05:07.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtalvo_clientd::state:\x1b[0m m "
            "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
  // The offset is 4 bytes of ESC[2m, plus 27 timestamp characters, plus 4 bytes of ESC[0m, plus 1
  // space, which makes 36. The 15 bytes are ESC[33m (5), " WARN" (5), ESC[0m (4) and a space (1).
  EXPECT_EQ(line(Level::warn, "t", "m", {}, true).substr(36, 15), "\x1b[33m WARN\x1b[0m ");
  EXPECT_NE(line(Level::info, "t", "m", {}, true).find("\x1b[32m INFO"), std::string::npos);
  EXPECT_NE(line(Level::debug, "t", "m", {}, true).find("\x1b[34mDEBUG"), std::string::npos);
  EXPECT_NE(line(Level::trace, "t", "m", {}, true).find("\x1b[35mTRACE"), std::string::npos);
}

TEST(LogLine, TheSpdlogFormatterWritesTheSameLine) {
  // Through spdlog's own message record, with a fixed time: what the installed loggers write.
  std::string body = format_body("state not saved", std::vector<Field>{text("error", "disk full")}, false);
  // The message record gets the fixed kTime, so the formatter's timestamp matches the other
  // expectations. The source location is left empty.
  spdlog::details::log_msg msg(kTime, spdlog::source_loc{}, "talvo_clientd::server", Level::warn, body);
  spdlog::memory_buf_t out;
  make_line_formatter(false)->format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()),
            "2026-03-01T09:05:07.123456Z  WARN talvo_clientd::server: state not saved error=\"disk full\"\n");
}

TEST(LogFilter, DirectivesAndTheSilentFallBack) {
  // A bare level sets the default. Each target=level pair sets one target, whatever its place in
  // the string.
  auto filter = parse_filter("warn,talvo_clientd::server=debug,talvo_clientd=error");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("other"), Level::warn);
  EXPECT_EQ(filter->level_for("talvo_clientd"), Level::err);
  // A target with no entry of its own takes the level of the nearest enclosing target.
  EXPECT_EQ(filter->level_for("talvo_clientd::state"), Level::err);
  EXPECT_EQ(filter->level_for("talvo_clientd::server"), Level::debug);
  // Matching goes by whole path segments. A name that only starts with the server target's text
  // falls back to the root target's error level.
  EXPECT_EQ(filter->level_for("talvo_clientd::serverx"), Level::err);

  // Each of these strings holds at least one bad directive: empty input, an unknown level, an
  // unknown level after a valid one, an empty target, a trailing empty directive, or bytes that
  // are not UTF-8. In every case the whole string is dropped, leaving info with no target entries.
  for (const char* invalid : {"", "verbose", "info,bogus", "talvo_clientd=loud", "=info", "info,", "\xff"}) {
    EXPECT_EQ(filter_from_env(invalid).level_for("talvo_clientd"), Level::info) << invalid;
    EXPECT_TRUE(filter_from_env(invalid).targets.empty()) << invalid;
  }
  // A null value, as for an unset variable, gives the same info default.
  EXPECT_EQ(filter_from_env(nullptr).level_for("x"), Level::info);
  EXPECT_EQ(filter_from_env("trace").level_for("x"), Level::trace);
}

// Colour stays on for a null value, an empty value, or a value that is not valid UTF-8. Only a
// non-empty, readable value turns it off.
TEST(LogColour, OnlyANonEmptyUnicodeNoColourTurnsColourOff) {
  EXPECT_TRUE(colour_from_env(nullptr));
  EXPECT_TRUE(colour_from_env(""));
  EXPECT_TRUE(colour_from_env("\xff\xfe"));
  EXPECT_FALSE(colour_from_env("1"));
}

}  // namespace
}  // namespace talvo::clientd::logging
