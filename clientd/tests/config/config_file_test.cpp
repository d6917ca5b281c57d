/*
 * Tests parse_file_config, which turns TOML text into a FileConfig or into an error that carries a
 * message, a one-based line and column, and a printable report. read_ok parses text that must
 * succeed, and expect_refusals walks a table of texts that must fail, comparing message, line and
 * column exactly. The cases cover defaults, every key in every form, type and range refusals,
 * integers wider than 64 bits, agent and redaction tables, the report layout with multi-byte
 * characters, syntax errors, the ASCII-only rule outside strings, the byte order mark and very
 * large random input.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace talvo::clientd {
namespace {

// The four keys every file needs. Tests append more lines to it, so it ends in a newline to keep
// appended keys on lines of their own.
const std::string kRequired = "gateway_url = \"https://g\"\nchain_id = 1\nvault = \"v\"\nmaster = \"m\"\n";

FileConfig read_ok(const std::string& text) {
  auto parsed = parse_file_config(text);
  // The report is built only when parsing failed, so error() is never read from a success.
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().report());
  // A failed parse gives an empty FileConfig rather than stopping, so the test's remaining
  // expectations still report.
  return parsed ? *parsed : FileConfig{};
}

// One expected failure: the input text, the exact message, and the one-based line and column the
// error must point at.
struct Refusal {
  const char* text;
  const char* message;
  std::size_t line;
  std::size_t column;
};

void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) {
    auto parsed = parse_file_config(c.text);
    // ASSERT returns from this helper at the first text that parses, because error() below would
    // otherwise be read from a success.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    EXPECT_EQ(parsed.error().line(), c.line) << c.text;
    EXPECT_EQ(parsed.error().column(), c.column) << c.text;
  }
}

TEST(ConfigFile, RequiredKeysAloneGiveEveryDefault) {
  FileConfig config = read_ok(kRequired);
  FileConfig expected;
  expected.gateway_url = "https://g";
  expected.chain_id = 1;
  expected.vault = "v";
  expected.master = "m";
  // The expected value is a default FileConfig with only the four required fields set, which
  // proves every optional field keeps its default.
  EXPECT_EQ(config, expected);
  EXPECT_EQ(config.listen.to_string(), "127.0.0.1:9090");
  EXPECT_EQ(config.idle_receipt_seconds, 30u);
  EXPECT_TRUE(config.redaction.enabled);
  // An empty [redaction] table gives the same RedactionFile as leaving the table out.
  EXPECT_EQ(read_ok(kRequired + "[redaction]\n").redaction, RedactionFile{});
}

TEST(ConfigFile, EveryKeyInEveryForm) {
  // One file using every key. chain_id takes the largest u64, gateway_url keeps its spaces,
  // key_file keeps its tilde, and custom patterns appear both as two-element arrays and as inline
  // tables. Agent names include a quoted name with a space and the empty string.
  FileConfig config = read_ok(
      "listen = \"[::1]:8080\"\ngateway_url = \" x \"\nchain_id = 18446744073709551615\nvault = \"V\"\n"
      "master = \"M\"\nkey_file = \"~/k\"\nstate_file = \"s.json\"\nproxy = \"p\"\nallow_remote = true\n"
      "allowed_hosts = [\"A\", \"b\"]\nrequire_tee = true\ntee_pcr0 = [\"p0\"]\ntee_compose_hash = [\"c\"]\n"
      "tee_os_image = [\"o\"]\ntee_pccs_url = \"u\"\nidle_receipt_seconds = 0\n"
      "redaction = { enabled = false, custom = [[\"n\", \"\\\\d+\"], { name = \"m\", pattern = \"x\" }] }\n"
      "[agents.zed]\nhard_cap = false\n[agents.\"Alpha Two\"]\ndaily_cap_usd = \"5\"\ntoken = \"\"\n"
      "token_env = \"E\"\npolicy = \"p.wasm\"\n[agents.\"\"]\n");
  EXPECT_EQ(config.listen.to_string(), "[::1]:8080");
  EXPECT_EQ(config.gateway_url, " x ");
  EXPECT_EQ(config.chain_id, 18446744073709551615u);
  EXPECT_EQ(config.key_file, std::filesystem::path("~/k"));
  EXPECT_EQ(config.allowed_hosts, (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(config.idle_receipt_seconds, 0u);
  EXPECT_EQ(config.redaction, (RedactionFile{false, {{"n", "\\d+"}, {"m", "x"}}}));
  // Agents come back sorted by name: the empty name comes first, and "Alpha Two" precedes "zed"
  // because uppercase letters sort before lowercase ones in byte order.
  ASSERT_EQ(config.agents.size(), 3u);
  auto it = config.agents.begin();
  EXPECT_EQ(it->first, "");
  EXPECT_EQ((++it)->first, "Alpha Two");
  // hard_cap defaults to true, and an empty token is kept as a present empty string rather than as
  // absent.
  EXPECT_EQ(it->second, (AgentFile{"5", true, "", "E", std::filesystem::path("p.wasm")}));
  EXPECT_EQ((++it)->first, "zed");
  // Setting only hard_cap = false leaves every other agent field absent.
  EXPECT_EQ(it->second, (AgentFile{std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ConfigFile, TopLevelRecordRules) {
  expect_refusals({
      {"", "missing field `gateway_url`", 1, 1},
      {"gateway_url = \"x\"", "missing field `chain_id`", 1, 1},
      {"vault = \"v\"\nlisten_addr = 1",
       "unknown field `listen_addr`, expected one of `listen`, `gateway_url`, `chain_id`, `vault`, `master`, "
       "`key_file`, `state_file`, `proxy`, `allow_remote`, `allowed_hosts`, `require_tee`, `tee_pcr0`, "
       "`tee_compose_hash`, `tee_os_image`, `tee_pccs_url`, `idle_receipt_seconds`, `redaction`, `agents`",
       2, 1},
      {"chain_id = \"1\"", "invalid type: string \"1\", expected u64", 1, 12},
      {"chain_id = -1", "invalid value: integer `-1`, expected u64", 1, 12},
      {"chain_id = 1.0", "invalid type: floating point `1.0`, expected u64", 1, 12},
      {"chain_id = 2.5e-7", "invalid type: floating point `0.00000025`, expected u64", 1, 12},
      {"listen = 9090", "invalid type: integer `9090`, expected socket address", 1, 10},
      {"listen = \"localhost:9090\"", "invalid socket address syntax", 1, 10},
      {"listen = \"127.0.0.1\"", "invalid socket address syntax", 1, 10},
      {"listen = \"::1:9090\"", "invalid socket address syntax", 1, 10},
      {"listen = \"127.0.0.1:65536\"", "invalid socket address syntax", 1, 10},
      {"listen = \" 127.0.0.1:80\"", "invalid socket address syntax", 1, 10},
      {"allow_remote = \"true\"", "invalid type: string \"true\", expected a boolean", 1, 16},
      {"allowed_hosts = \"x\"", "invalid type: string \"x\", expected a sequence", 1, 17},
      {"allowed_hosts = [\"a\", 1]", "invalid type: integer `1`, expected a string", 1, 23},
      {"redaction = true", "invalid type: boolean `true`, expected struct RedactionFile", 1, 13},
      {"agents = []", "invalid type: sequence, expected a map", 1, 10},
      {"[[agents]]\nx = 1", "invalid type: sequence, expected a map", 1, 1},
      {"gateway_url = 1979-05-27T07:32:00Z", "invalid type: map, expected a string", 1, 15},
      // The key that sorts first is read first, whatever the order in the file.
      {"vault = 5\n[agents.a]\nbogus = 1",
       "unknown field `bogus`, expected one of `daily_cap_usd`, `hard_cap`, `token`, `token_env`, `policy`", 3, 1},
      {"redaction = 1\nagents = 2", "invalid type: integer `2`, expected a map", 2, 10},
  });
}

TEST(ConfigFile, IntegersBeyondSixtyFourBits) {
  // 9_223_372_036_854_775_808 is 2^63, one past the largest signed 64-bit value. The underscores
  // separate digits, and the unsigned field still accepts the value.
  EXPECT_EQ(read_ok(kRequired + "idle_receipt_seconds = 9_223_372_036_854_775_808").idle_receipt_seconds,
            9223372036854775808u);
  // Outside the u64 range the message names the wider type that was used. Values from 2^64 up, and
  // negatives below -2^63, show as i128, and 2^127 shows as u128. 2^128 no longer fits at all and
  // overflows. A hex literal is printed in decimal. An array is refused at its first bad element,
  // the 1 at column 18, before the 20-digit number is reached.
  expect_refusals({
      {"chain_id = 18446744073709551616", "invalid type: integer `18446744073709551616` as i128, expected u64", 1, 12},
      {"chain_id = -9223372036854775809", "invalid type: integer `-9223372036854775809` as i128, expected u64", 1, 12},
      {"chain_id = 170141183460469231731687303715884105728",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64", 1, 12},
      {"chain_id = 340282366920938463463374607431768211456", "integer number overflowed", 1, 12},
      {"gateway_url = 0xFFFFFFFFFFFFFFFF", "invalid type: integer `18446744073709551615`, expected a string", 1, 15},
      {"allowed_hosts = [1, 99999999999999999999]", "invalid type: integer `1`, expected a string", 1, 18},
  });
}

TEST(ConfigFile, AgentAndRedactionTables) {
  expect_refusals({
      {"[agents.a]\ndaily_cap_usd = 5", "invalid type: integer `5`, expected a string", 2, 17},
      {"[agents.a]\nhard_cap = 1", "invalid type: integer `1`, expected a boolean", 2, 12},
      {"[agents.a]\npolicy = 1", "invalid type: integer `1`, expected path string", 2, 10},
      {"[agents.a]\nToken = \"x\"",
       "unknown field `Token`, expected one of `daily_cap_usd`, `hard_cap`, `token`, `token_env`, `policy`", 2, 1},
      {"[agents.a]\nzz = 1\naa = 1",
       "unknown field `aa`, expected one of `daily_cap_usd`, `hard_cap`, `token`, `token_env`, `policy`", 3, 1},
      {"[agents.zed]\nhard_cap = 1\n[agents.alpha]\ntoken = 1", "invalid type: integer `1`, expected a string", 4, 9},
      {"agents.a = 5", "invalid type: integer `5`, expected struct AgentFile", 1, 12},
      {"[[redaction.custom]]\nname = \"n\"", "missing field `pattern`", 1, 1},
      {"[[redaction.custom]]\npattern = \"p\"", "missing field `name`", 1, 1},
      {"[[redaction.custom]]\npattern = \"p\"\nextra = 1", "unknown field `extra`, expected `name` or `pattern`", 3, 1},
      {"[redaction]\nenable = true", "unknown field `enable`, expected `enabled` or `custom`", 2, 1},
      {"redaction.custom = [[\"n\"]]", "invalid length 1, expected struct CustomPattern with 2 elements", 1, 21},
      {"redaction.custom = [\"n\"]", "invalid type: string \"n\", expected struct CustomPattern", 1, 21},
      {"[redaction.custom]\nname = \"n\"", "invalid type: map, expected a sequence", 1, 1},
      {"redaction = [1]", "invalid type: integer `1`, expected a boolean", 1, 14},
      {"agents = 1979-05-27", "invalid type: date-time, expected a map", 1, 10},
      {"redaction = 07:32:00", "invalid type: date-time, expected struct RedactionFile", 1, 13},
      {"redaction.enabled = 1979-05-27", "invalid type: map, expected a boolean", 1, 21},
  });
  // Array-of-tables entries keep file order, b before a, unlike map keys. An empty agent table
  // gives a default AgentFile.
  FileConfig config = read_ok(kRequired +
                              "[[redaction.custom]]\nname = \"b\"\npattern = \"1\"\n"
                              "[[redaction.custom]]\nname = \"a\"\npattern = \"2\"\n"
                              "[agents.\"My Agent\"]\n[agents.a]\ntoken = \"\"\n");
  EXPECT_EQ(config.redaction.custom, (std::vector<CustomPattern>{{"b", "1"}, {"a", "2"}}));
  EXPECT_EQ(config.agents.at("My Agent"), AgentFile{});
  EXPECT_EQ(config.agents.at("a").token, std::optional<std::string>(""));
  // The array form fills AgentFile fields by position: "1.5" goes to daily_cap_usd and false to
  // hard_cap, and the rest stay absent.
  EXPECT_EQ(read_ok(kRequired + "agents.x = [\"1.5\", false]").agents.at("x"),
            (AgentFile{"1.5", false, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ConfigFile, TheReportQuotesTheLineWithColumnsInCharactersAndCaretsPerByte) {
  // The report has a header with line and column, a gutter as wide as the line number, the quoted
  // line, then carets under the failing value. Column 1 puts the caret after a single space.
  auto missing = parse_file_config("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().report(),
            "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `gateway_url`");

  // Columns count characters. é takes two bytes, so the 5 is byte 28 but character 27 of its line,
  // and the caret is indented to match column 27.
  auto wide = parse_file_config("# ünïcödé\nallowed_hosts = [\"héllo\", 5]\n");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().report(),
            "TOML parse error at line 2, column 27\n  |\n2 | allowed_hosts = [\"héllo\", 5]\n"
            "  |                           ^\ninvalid type: integer `5`, expected a string");

  auto span = parse_file_config("\n\n\n\n\n\n\n\n\nallow_remote = \"é\"\r\n");
  ASSERT_FALSE(span);
  EXPECT_EQ(span.error().report(),
            "TOML parse error at line 10, column 16\n   |\n10 | allow_remote = \"é\"\n   |                ^^^^\n"
            "invalid type: string \"é\", expected a boolean");
}

TEST(ConfigFile, PositionsOnALongLineOfMultiByteCharacters) {
  // 150 two-byte characters put the 55 at column 177: 17 characters of `allowed_hosts = [`, a
  // quote, 150 é, then `", "x", `. The caret indent follows that column, not the byte offset of
  // 327, and the two-byte 55 gets two carets.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "é";
  auto parsed = parse_file_config("allowed_hosts = [\"" + many + "\", \"x\", 55]");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().column(), 177u);
  std::string report = parsed.error().report();
  EXPECT_EQ(report.substr(report.rfind("|")),
            "|" + std::string(177, ' ') + "^^\ninvalid type: integer `55`, expected a string");
}

TEST(ConfigFile, SyntaxErrorsComeFromTheTomlReader) {
  // Each text breaks TOML itself: a duplicate key or table, a missing value, a non-ASCII or
  // invalid bare key, a hex float, invalid UTF-8 or an unknown escape. The error must therefore
  // carry the reader's standard report header and must not be an unknown-field message.
  for (const char* text : {"chain_id = 1\nchain_id = 2", "[agents.a]\n[agents.a]", "x = ", "ké = 1", "a+b = 1",
                           "chain_id = 0x1p4", "x = \"\xff\"", "x = \"\\q\"",
                           // Reached toml++'s unreachable code-point table branch (found by fuzzing).
                           "chain_id = 1844674\"\"\"\"+++\xef\xbb\xb7"
                           "16\n+^a"}) {
    auto parsed = parse_file_config(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message().find("unknown field"), std::string::npos) << text;
    EXPECT_EQ(parsed.error().report().rfind("TOML parse error at line ", 0), 0u);
  }
  // What TOML 1.1.0 adds is read.
  FileConfig config = read_ok(
      "gateway_url = \"\\e\\x41\"\nchain_id = 1\nredaction = {\n  enabled = false,\n}\n"
      "vault = \"v\"\nmaster = \"m\"\n");
  // \e is the escape character and \x41 is A. The C++ literal is split because a \x escape would
  // otherwise absorb the following A as another hex digit. The multi-line inline table with a
  // trailing comma is also accepted.
  EXPECT_EQ(config.gateway_url,
            "\x1b"
            "A");
}

TEST(ConfigFile, NonAsciiOnlyInsideStringsAndComments) {
  // Non-ASCII is allowed in comments and in all four string forms. Quote characters directly
  // before a multi-line closing delimiter belong to the value, which gives é followed by two
  // quotes, and é''.
  FileConfig config = read_ok(
      "# ünïcödé\n"
      "gateway_url = \"\\\"é\" # é\n"
      "vault = 'é'\n"
      "master = \"\"\"\"é\"\"\"\"\"\n"
      "proxy = '''é''''' # \"\n"
      "chain_id = 1\n");
  EXPECT_EQ(config.gateway_url, "\"é");
  EXPECT_EQ(config.vault, "é");
  EXPECT_EQ(config.master, "\"é\"\"");
  EXPECT_EQ(config.proxy, std::optional<std::string>("é''"));
  // Outside strings and comments the column points at the offending character itself: é is column
  // 2 of "ké" and column 9 of "y = [1, é]".
  expect_refusals({
      {"ké = 1", "unexpected character: outside strings and comments only ASCII may appear", 1, 2},
      {"x = \"a\"\ny = [1, é]", "unexpected character: outside strings and comments only ASCII may appear", 2, 9},
  });
}

// A leading UTF-8 byte order mark is skipped, so the result equals that of the same text without
// it.
TEST(ConfigFile, AByteOrderMarkIsIgnored) { EXPECT_EQ(read_ok("\xEF\xBB\xBF" + kRequired), read_ok(kRequired)); }

TEST(ConfigFile, HostileInputGivesAnErrorNotACrash) {
  // Ten mebibytes from a fixed seed make the input the same on every run. The random bytes,
  // brackets nested 100000 deep, unclosed braces and a run of over-wide integers must each return
  // an error.
  std::string garbage(10 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (auto& c : garbage) c = static_cast<char>(random());
  EXPECT_FALSE(parse_file_config(garbage));
  EXPECT_FALSE(parse_file_config("x = " + std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(parse_file_config("x = " + std::string(100000, '{')));
  std::string many_wide = "a = [";
  for (int i = 0; i < 100; ++i) many_wide += "99999999999999999999,";
  EXPECT_FALSE(parse_file_config(many_wide + "]"));
}

}  // namespace
}  // namespace talvo::clientd
