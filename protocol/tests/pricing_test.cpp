/*
 * Checks deserialize_pricing_response, the reader of a JSON price list, by reducing every outcome
 * to one string. render turns a parsed list into a single line, and outcome falls back to the
 * error's display text, so each case compares a body with exact text, line and column included. A
 * table covers each field rule, and one realistic list checks the parsed records field by field.
 * The remaining tests check the byte limit, peak memory growth measured by peak_kib, and refusals
 * of deep nesting, oversized numbers and invalid UTF-8.
 */
#include <talvo/protocol/pricing.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <iostream>
#include <string>
#include <vector>

namespace talvo::protocol {
namespace {

// A list in one line: "chain=1 vault=v eth=1 rate=none {m:p 1/2 >3:4/5}", the models in map
// order, each with its provider, prices and long-context threshold and prices.
std::string render(const PricingResponse& list) {
  // No rate renders as "none", and any source other than Chainlink renders as "fixed" without its
  // fields.
  std::string rate = "none";
  if (list.rate) {
    if (const auto* chainlink = std::get_if<RateSource::Chainlink>(&list.rate->source)) {
      // round_id is a 128-bit value, so it goes through format_u128. For example, feed "f", round
      // 7 and time 9 give "chainlink(f,7,9)".
      rate =
          fmt::format("chainlink({},{},{})", chainlink->feed, format_u128(chainlink->round_id), chainlink->updated_at);
    } else {
      rate = "fixed";
    }
  }
  std::string models;
  // The map is visited in key order, which is byte order. The duplicate-model case shows it: "",
  // "B", "a", "b", "bb", with uppercase before lowercase.
  for (const auto& [name, model] : list.models) {
    if (!models.empty()) models += ' ';
    const ModelPrice& price = model.price;
    models += fmt::format("{}:{} {}/{}", name, model.provider, price.input_micros_per_mtok.to_string(),
                          price.output_micros_per_mtok.to_string());
    // Appended only when the model has long-context prices. For example, a threshold of 3 with
    // prices 4 and 5 adds " >3:4/5".
    if (const auto& lc = price.long_context) {
      models += fmt::format(" >{}:{}/{}", lc->above_input_tokens, lc->input_micros_per_mtok.to_string(),
                            lc->output_micros_per_mtok.to_string());
    }
  }
  // The doubled braces in the format string are literal braces around the model list, so an empty
  // map renders as "{}".
  return fmt::format("chain={} vault={} eth={} rate={} {{{}}}", list.chain_id, list.vault,
                     list.usd_per_eth_micros.to_string(), rate, models);
}

// Either the rendered list or the error text, so a table row needs only one expected string for
// success and failure alike.
std::string outcome(std::string_view body) {
  auto got = deserialize_pricing_response(body);
  return got ? render(*got) : got.error().display();
}

// Documents that differ from a valid one-line list in one place.
const std::string kHead = R"({"chain_id":1,"vault":"v","usd_per_eth_micros":1,)";
// kHead is 49 bytes, so text placed after it starts at column 50. The rate comes before an empty
// models map.
std::string with_rate(std::string_view rate) { return kHead + R"("rate":)" + std::string(rate) + R"(,"models":{}})"; }
// The model value starts at column 64, after kHead and "models":{"m":, which is why model errors
// sit in the 60s and above.
std::string with_model(std::string_view model) { return kHead + R"("models":{"m":)" + std::string(model) + "}}"; }
std::string with_long(std::string_view long_context) {
  return with_model(R"({"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2,"long_context":)" +
                    std::string(long_context) + "}");
}
// The amount starts at column 48. A faulty amount is reported at its own last byte, so "" gives
// column 49, "+" column 50 and "-5" column 51.
std::string with_eth(std::string_view amount) {
  return R"({"chain_id":1,"vault":"v","usd_per_eth_micros":)" + std::string(amount) + R"(,"models":{}})";
}
// The same amount as a model's price, held back to the model's closing brace.
std::string with_price(std::string_view amount) {
  // The input price is placed last in the model, starting at column 131. Its fault is reported at
  // the closing brace instead: "-1" spans columns 131 to 134 and is reported at 135, and 1e3 spans
  // 131 to 133 and is reported at 134.
  return with_model(R"({"provider":"p","output_micros_per_mtok":2,"input_micros_per_mtok":)" + std::string(amount) +
                    "}");
}

struct PriceCase {
  std::string body;
  std::string expected;  // the rendered list, or the message with its position
};

// Each rule of the price list with its exact message; positions follow json_records.h (a value's
// own fault at its last byte, a fault judged at a closing brace on that brace).
std::vector<PriceCase> price_list_cases() {
  const std::string base = "chain=1 vault=v eth=1 rate=none {}";
  const std::string one_model = "chain=1 vault=v eth=1 rate=none {m:p 1/2}";
  // The cases show what amounts accept. Quoted decimals may have a leading plus and leading zeros
  // and may reach 2^128 − 1. Bare JSON integers reach only 2^64 − 1, and a bare
  // 18446744073709551616 fails every variant. Wrong-kind sequences are reported before their
  // opening bracket, for example column 0 for a top-level array.
  return {
      // the whole document, with and without the optional rate; white space around it
      {R"({"chain_id":1,"vault":"0xv","usd_per_eth_micros":"3000000000","models":{}})",
       "chain=1 vault=0xv eth=3000000000 rate=none {}"},
      {with_rate("null"), base},
      {" \t\r\n" + with_rate("null") + " \t\r\n", base},
      {R"({"models":{},"usd_per_eth_micros":0,"vault":"","chain_id":18446744073709551615})",
       "chain=18446744073709551615 vault= eth=0 rate=none {}"},
      // unknown members are ignored at every level, even repeated and whatever their value
      {R"({"x":1,"chain_id":1,"x":[{"y":null}],"vault":"v","usd_per_eth_micros":1,"Models":5,"models":{}})", base},
      {with_model(R"({"x":1,"provider":"p","x":{},"input_micros_per_mtok":1,"output_micros_per_mtok":2,"y":"z"})"),
       one_model},
      {with_long(R"({"x":1,"above_input_tokens":3,"input_micros_per_mtok":4,"x":2,"output_micros_per_mtok":5})"),
       "chain=1 vault=v eth=1 rate=none {m:p 1/2 >3:4/5}"},
      {with_rate(R"({"source":"fixed","feed":[1,{"x":2}],"round_id":true,"source2":1})"),
       "chain=1 vault=v eth=1 rate=fixed {}"},
      {with_rate(R"({"x":1,"source":"chainlink","feed":"f","round_id":"7","updated_at":9,"x":2})"),
       "chain=1 vault=v eth=1 rate=chainlink(f,7,9) {}"},
      // missing fields, in declared order, at the closing brace
      {"{}", "missing field `chain_id` at line 1 column 2"},
      {R"({"vault":"v","usd_per_eth_micros":1,"models":{}})", "missing field `chain_id` at line 1 column 48"},
      {R"({"chain_id":1,"usd_per_eth_micros":1,"models":{}})", "missing field `vault` at line 1 column 49"},
      {R"({"chain_id":1,"vault":"v","models":{}})", "missing field `usd_per_eth_micros` at line 1 column 38"},
      {R"({"chain_id":1,"vault":"v","usd_per_eth_micros":1})", "missing field `models` at line 1 column 49"},
      {R"({"Chain_id":1,"vault":"v","usd_per_eth_micros":1,"models":{}})",
       "missing field `chain_id` at line 1 column 61"},
      {with_model(R"({"input_micros_per_mtok":1})"), "missing field `provider` at line 1 column 90"},
      {with_model(R"({"input_micros_per_mtok":"bad"})"), "missing field `provider` at line 1 column 94"},
      {with_model(R"({"provider":"p","output_micros_per_mtok":1})"),
       "missing field `input_micros_per_mtok` at line 1 column 106"},
      {with_model(R"({"provider":"p","input_micros_per_mtok":1})"),
       "missing field `output_micros_per_mtok` at line 1 column 105"},
      {with_long(R"({"input_micros_per_mtok":4,"output_micros_per_mtok":5})"),
       "missing field `above_input_tokens` at line 1 column 202"},
      {with_long(R"({"above_input_tokens":3,"output_micros_per_mtok":5})"),
       "missing field `input_micros_per_mtok` at line 1 column 199"},
      {with_long(R"({"above_input_tokens":3,"input_micros_per_mtok":4})"),
       "missing field `output_micros_per_mtok` at line 1 column 198"},
      {with_rate(R"({"feed":"f"})"), "missing field `source` at line 1 column 68"},
      {with_rate(R"({"source":"chainlink","round_id":"1","updated_at":2})"),
       "missing field `feed` at line 1 column 108"},
      {with_rate(R"({"source":"chainlink","feed":"f","updated_at":2})"),
       "missing field `round_id` at line 1 column 104"},
      {with_rate(R"({"source":"chainlink","feed":"f","round_id":"1"})"),
       "missing field `updated_at` at line 1 column 104"},
      // duplicate keys, even after null, and after unescaping; the later of two models wins
      {R"({"chain_id":1,"chain_id":2,"vault":"v","usd_per_eth_micros":1,"models":{}})",
       "duplicate field `chain_id` at line 1 column 24"},
      {R"({"chain\u005fid":1,"chain_id":1,"vault":"v","usd_per_eth_micros":1,"models":{}})",
       "duplicate field `chain_id` at line 1 column 29"},
      {kHead + R"("rate":null,"rate":null,"models":{}})", "duplicate field `rate` at line 1 column 67"},
      {kHead + R"("models":{},"models":{}})", "duplicate field `models` at line 1 column 69"},
      {with_model(R"({"provider":"p","provider":"q","input_micros_per_mtok":1,"output_micros_per_mtok":2})"),
       "duplicate field `provider` at line 1 column 89"},
      {with_model(R"({"provider":"p","input_micros_per_mtok":1,"input_micros_per_mtok":1,"output_micros_per_mtok":2})"),
       "duplicate field `input_micros_per_mtok` at line 1 column 158"},
      {with_model(R"({"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2,"long_context":null,)"
                  R"("long_context":null})"),
       "duplicate field `long_context` at line 1 column 172"},
      {with_long(
           R"({"above_input_tokens":3,"above_input_tokens":3,"input_micros_per_mtok":4,"output_micros_per_mtok":5})"),
       "duplicate field `above_input_tokens` at line 1 column 248"},
      {with_rate(R"({"source":"fixed","source":"fixed"})"), "duplicate field `source` at line 1 column 82"},
      {with_rate(R"({"source":"chainlink","feed":"f","feed":"g","round_id":"1","updated_at":2})"),
       "duplicate field `feed` at line 1 column 130"},
      {kHead + R"("models":{"b":{"provider":"old","input_micros_per_mtok":9,"output_micros_per_mtok":9},)"
               R"("a":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2},)"
               R"("B":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2},)"
               R"("b":{"provider":"new","input_micros_per_mtok":3,"output_micros_per_mtok":4},)"
               R"("":{"provider":"","input_micros_per_mtok":0,"output_micros_per_mtok":0},)"
               R"("bb":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2}}})",
       "chain=1 vault=v eth=1 rate=none {: 0/0 B:p 1/2 a:p 1/2 b:new 3/4 bb:p 1/2}"},
      // each amount form of the rule, read directly and held back in a model
      {with_eth(R"("5")"), "chain=1 vault=v eth=5 rate=none {}"},
      {with_eth(R"("+5")"), "chain=1 vault=v eth=5 rate=none {}"},
      {with_eth(R"("007")"), "chain=1 vault=v eth=7 rate=none {}"},
      {with_eth('"' + std::string(60, '0') + "9\""), "chain=1 vault=v eth=9 rate=none {}"},
      {with_eth(R"("340282366920938463463374607431768211455")"),
       "chain=1 vault=v eth=340282366920938463463374607431768211455 rate=none {}"},
      {with_eth("3000000000"), "chain=1 vault=v eth=3000000000 rate=none {}"},
      {with_eth("18446744073709551615"), "chain=1 vault=v eth=18446744073709551615 rate=none {}"},
      {with_eth(R"("340282366920938463463374607431768211456")"),
       "number too large to fit in target type at line 1 column 88"},
      {with_eth(R"("")"), "cannot parse integer from empty string at line 1 column 49"},
      {with_eth(R"("+")"), "invalid digit found in string at line 1 column 50"},
      {with_eth(R"("-5")"), "invalid digit found in string at line 1 column 51"},
      {with_eth(R"(" 5")"), "invalid digit found in string at line 1 column 51"},
      {with_eth(R"("5 ")"), "invalid digit found in string at line 1 column 51"},
      {with_eth(R"("1_000")"), "invalid digit found in string at line 1 column 54"},
      {with_eth(R"("1.0")"), "invalid digit found in string at line 1 column 52"},
      {with_eth(R"("0x10")"), "invalid digit found in string at line 1 column 53"},
      {with_eth("18446744073709551616"), "data did not match any variant of untagged enum Raw at line 1 column 67"},
      {with_eth("1.0"), "data did not match any variant of untagged enum Raw at line 1 column 50"},
      {with_eth("1e3"), "data did not match any variant of untagged enum Raw at line 1 column 50"},
      {with_eth("-1"), "data did not match any variant of untagged enum Raw at line 1 column 49"},
      {with_eth("-0"), "data did not match any variant of untagged enum Raw at line 1 column 49"},
      {with_eth("null"), "data did not match any variant of untagged enum Raw at line 1 column 51"},
      {with_eth("true"), "data did not match any variant of untagged enum Raw at line 1 column 51"},
      {with_eth(R"({"a":1})"), "data did not match any variant of untagged enum Raw at line 1 column 54"},
      {with_price(R"("+0")"), "chain=1 vault=v eth=1 rate=none {m:p 0/2}"},
      {with_price("18446744073709551615"), "chain=1 vault=v eth=1 rate=none {m:p 18446744073709551615/2}"},
      {with_price(R"("340282366920938463463374607431768211456")"),
       "number too large to fit in target type at line 1 column 172"},
      {with_price(R"("-1")"), "invalid digit found in string at line 1 column 135"},
      {with_price("1e3"), "data did not match any variant of untagged enum Raw at line 1 column 134"},
      {with_long(R"({"above_input_tokens":3,"input_micros_per_mtok":"",)"
                 R"("output_micros_per_mtok":5})"),
       "cannot parse integer from empty string at line 1 column 226"},
      {with_rate(R"({"source":"chainlink","feed":"f","round_id":-1,"updated_at":2})"),
       "data did not match any variant of untagged enum Raw at line 1 column 118"},
      // integers, texts and records of the wrong kind
      {R"({"chain_id":"1","vault":"v","usd_per_eth_micros":1,"models":{}})",
       "invalid type: string \"1\", expected u64 at line 1 column 15"},
      {R"({"chain_id":-1,"vault":"v","usd_per_eth_micros":1,"models":{}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"chain_id":1e0,"vault":"v","usd_per_eth_micros":1,"models":{}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 15"},
      {R"({"chain_id":1,"vault":7,"usd_per_eth_micros":1,"models":{}})",
       "invalid type: integer `7`, expected a string at line 1 column 23"},
      {with_long(R"({"above_input_tokens":"3","input_micros_per_mtok":4,"output_micros_per_mtok":5})"),
       "invalid type: string \"3\", expected u64 at line 1 column 227"},
      {with_rate(R"({"source":"chainlink","feed":"f","round_id":"1","updated_at":-5})"),
       "invalid value: integer `-5`, expected u64 at line 1 column 120"},
      {with_rate(R"({"source":"chainlink","feed":1,"round_id":"1","updated_at":2})"),
       "invalid type: integer `1`, expected a string at line 1 column 117"},
      {R"([1,"v",1,null,{}])", "invalid type: sequence, expected struct PricingResponse at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct PricingResponse at line 1 column 3"},
      {kHead + R"("models":null})", "invalid type: null, expected a map at line 1 column 62"},
      {kHead + R"("models":[]})", "invalid type: sequence, expected a map at line 1 column 58"},
      {with_model("[]"), "invalid type: sequence, expected struct PricedModel at line 1 column 63"},
      {with_model(R"("x")"), "invalid type: string \"x\", expected struct PricedModel at line 1 column 66"},
      {with_model(R"({"provider":5})"), "invalid type: integer `5`, expected a string at line 1 column 76"},
      // provider is judged when met, the price keys only at the model's closing brace
      {with_model(R"({"input_micros_per_mtok":"x","provider":5})"),
       "invalid type: integer `5`, expected a string at line 1 column 104"},
      // long-context records
      {with_long("null"), one_model},
      {with_long(R"({"above_input_tokens":0,"input_micros_per_mtok":"0","output_micros_per_mtok":0})"),
       "chain=1 vault=v eth=1 rate=none {m:p 1/2 >0:0/0}"},
      {with_long("[3,4,5]"), "invalid type: sequence, expected struct LongContextPrice at line 1 column 155"},
      {with_long(R"("x")"), "invalid type: string \"x\", expected struct LongContextPrice at line 1 column 151"},
      // rate sources: the tag anywhere, once, exactly "fixed" or "chainlink"
      {with_rate(R"({"source":"fixed"})"), "chain=1 vault=v eth=1 rate=fixed {}"},
      {with_rate(R"({"feed":"f","round_id":"1","updated_at":2,"source":"chainlink"})"),
       "chain=1 vault=v eth=1 rate=chainlink(f,1,2) {}"},
      {with_rate(R"({"source":"Fixed"})"),
       "unknown variant `Fixed`, expected `fixed` or `chainlink` at line 1 column 73"},
      {with_rate(R"({"source":1})"), "invalid type: integer `1`, expected variant identifier at line 1 column 67"},
      {with_rate(R"({"source":null})"), "invalid type: null, expected variant identifier at line 1 column 70"},
      {with_rate(R"("fixed")"),
       "invalid type: string \"fixed\", expected internally tagged enum RateSource at line 1 column 63"},
      {with_rate(R"(["fixed"])"),
       "invalid type: sequence, expected internally tagged enum RateSource at line 1 column 56"},
      // syntax and trailing data carry the reader's own messages
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {with_rate("null") + " x", "trailing characters at line 1 column 75"},
      {with_rate("null") + "{}", "trailing characters at line 1 column 74"},
      {with_rate("null") + "\n\"\"", "trailing characters at line 2 column 1"},
      {kHead + R"("models":{},})", "trailing comma at line 1 column 62"},
      {kHead + R"("models":{})", "EOF while parsing an object at line 1 column 60"},
      // the first fault in document order wins, even over a later syntax error
      {R"({"chain_id":-1,"vault":"v","models":{]})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
  };
}

TEST(PriceList, EachRuleGivesItsMessageAndPosition) {
  // EXPECT rather than ASSERT, so every mismatching row is reported, each tagged with its body.
  for (const PriceCase& c : price_list_cases()) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

// Mixes bare and quoted amounts, includes a member the reader ignores (context_window) and a
// round_id beyond 64 bits.
TEST(PriceList, ReadsARealisticListIntoItsRecords) {
  auto got = deserialize_pricing_response(R"({
    "chain_id": 8453,
    "vault": "0x5fbdb2315678afecb367f032d93f642f64180aa3",
    "usd_per_eth_micros": "3120450000",
    "rate": {"source": "chainlink", "feed": "ETH / USD", "round_id": "110680464442257320247", "updated_at": 1718000000},
    "models": {
      "gpt-4o-mini": {"provider": "openai", "input_micros_per_mtok": 150000, "output_micros_per_mtok": 600000},
      "claude-sonnet": {
        "provider": "anthropic", "input_micros_per_mtok": "3000000", "output_micros_per_mtok": "15000000",
        "long_context": {"above_input_tokens": 200000, "input_micros_per_mtok": 6000000, "output_micros_per_mtok": 22500000},
        "context_window": 1000000
      }
    }
  })");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->chain_id, 8453u);
  EXPECT_EQ(got->vault, "0x5fbdb2315678afecb367f032d93f642f64180aa3");
  EXPECT_EQ(got->usd_per_eth_micros, MicroUsd(3120450000u));
  ASSERT_TRUE(got->rate);
  const auto* chainlink = std::get_if<RateSource::Chainlink>(&got->rate->source);
  ASSERT_NE(chainlink, nullptr);
  // The round_id exceeds 2^64, so the expected value is built with the 128-bit decimal parser.
  EXPECT_EQ(*chainlink, (RateSource::Chainlink{"ETH / USD", *parse_u128_decimal("110680464442257320247"), 1718000000}));
  ASSERT_EQ(got->models.size(), 2u);
  // Ordered map: "claude-sonnet" sorts before "gpt-4o-mini", so it comes first even though it
  // appears second in the body.
  EXPECT_EQ(got->models.begin()->first, "claude-sonnet");
  const PricedModel& sonnet = got->models.at("claude-sonnet");
  EXPECT_EQ(sonnet.provider, "anthropic");
  EXPECT_EQ(sonnet.price.input_micros_per_mtok, MicroUsd(3000000));
  EXPECT_EQ(sonnet.price.output_micros_per_mtok, MicroUsd(15000000));
  EXPECT_EQ(sonnet.price.long_context, (LongContextPrice{200000, MicroUsd(6000000), MicroUsd(22500000)}));
  EXPECT_EQ(got->models.at("gpt-4o-mini").price, (ModelPrice{MicroUsd(150000), MicroUsd(600000), std::nullopt}));
}

// The peak resident size of this process, in KiB.
long peak_kib() {
#ifdef _WIN32
  // PeakWorkingSetSize is in bytes; dividing by 1024 gives KiB.
  PROCESS_MEMORY_COUNTERS counters{};
  K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is a high-water mark that never falls, so callers measure growth as a difference
  // between two readings and not as current use.
  return usage.ru_maxrss;
#endif
}

// A valid list of `models` entries with long-context prices.
std::string list_of(std::size_t models) {
  // The quoted amounts and long-context record make each entry long, so a few thousand entries
  // come close to the size limit.
  std::string body = R"({"chain_id":1,"vault":"v","usd_per_eth_micros":"3000000000","models":{)";
  for (std::size_t i = 0; i < models; ++i) {
    // Doubled braces are literal JSON braces for fmt. Names are zero-padded to six digits, for
    // example vendor/model-000042, and the first entry gets no leading comma.
    body += fmt::format(R"({}"vendor/model-{:06}":{{"provider":"vendor","input_micros_per_mtok":"3000000",)"
                        R"("output_micros_per_mtok":"15000000","long_context":{{"above_input_tokens":200000,)"
                        R"("input_micros_per_mtok":"6000000","output_micros_per_mtok":"22500000"}}}})",
                        i == 0 ? "" : ",", i);
  }
  // Closes the models map and then the document.
  return body + "}}";
}

TEST(PriceList, RefusesABodyOverTheLimitBeforeReadingIt) {
  // 4000 models must still fit under the limit, so that spaces can pad the body to exactly the
  // limit.
  const std::string list = list_of(4000);
  ASSERT_LE(list.size(), kMaxPriceListBytes);
  // Padded to exactly kMaxPriceListBytes, the body is accepted. One more byte is refused, with the
  // position one past the limit, column 1048577.
  EXPECT_TRUE(deserialize_pricing_response(list + std::string(kMaxPriceListBytes - list.size(), ' ')));
  EXPECT_EQ(outcome(list + std::string(kMaxPriceListBytes - list.size() + 1, ' ')),
            "the document is longer than 1048576 bytes at line 1 column 1048577");

  // A 32 MiB list: refused without growing memory by anything near its size.
  std::string huge = list;
  // A 32 MiB body, 32 << 20 bytes. Peak growth under 4096 KiB means the body was refused without
  // being copied or parsed in full.
  huge.resize(32u << 20, ' ');
  const long before = peak_kib();
  EXPECT_EQ(outcome(huge), "the document is longer than 1048576 bytes at line 1 column 1048577");
  EXPECT_LT(peak_kib() - before, 4096);
}

TEST(PriceList, MemoryStaysBoundedAtTheLimit) {
  // The worst case the limit admits: a token every two bytes, in a member that is skipped.
  std::string dense = kHead + R"("models":{},"x":[)";
  while (dense.size() < kMaxPriceListBytes - 4) dense += "0,";
  dense += "0]}";
  ASSERT_LE(dense.size(), kMaxPriceListBytes);
  const long before = peak_kib();
  EXPECT_EQ(outcome(dense), "chain=1 vault=v eth=1 rate=none {}");
  const long growth_kib = peak_kib() - before;
  std::cout << "peak memory growth reading " << dense.size() << " bytes of two-byte tokens: " << growth_kib / 1024
            << " MiB\n";
  // Growth is printed for information. The check allows up to 256 MiB for the densest body the
  // limit admits.
  EXPECT_LT(growth_kib, 256 * 1024);
}

TEST(PriceList, RefusesHostileBodiesWithAClearError) {
  // nested(n) writes n opening brackets then n closing ones. Inside the top object, nested(127)
  // reaches depth 128 and is read, while nested(128) is refused at its 128th bracket: 65 bytes
  // precede it, then 127 brackets, giving column 193.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const PriceCase cases[] = {
      // nesting: 128 levels are read, the 129th is refused, however deep the input goes
      {kHead + R"("models":{},"x":)" + nested(127) + "}", "chain=1 vault=v eth=1 rate=none {}"},
      {kHead + R"("models":{},"x":)" + nested(128) + "}", "recursion limit exceeded at line 1 column 193"},
      {kHead + R"("models":{"m":{"provider":"p","x":)" + nested(200) + "}}}",
       "recursion limit exceeded at line 1 column 209"},
      {std::string(1000000, '{'), "key must be a string at line 1 column 2"},
      {R"({"x":)" + std::string(1000000, '['), "recursion limit exceeded at line 1 column 133"},
      // numbers beyond 2^128, written every way
      {with_eth(R"("340282366920938463463374607431768211456")"),
       "number too large to fit in target type at line 1 column 88"},
      {with_eth('"' + std::string(5000, '9') + '"'), "number too large to fit in target type at line 1 column 5049"},
      {with_eth("340282366920938463463374607431768211456"),
       "data did not match any variant of untagged enum Raw at line 1 column 86"},
      {R"({"chain_id":340282366920938463463374607431768211456,"vault":"v","usd_per_eth_micros":1,"models":{}})",
       "invalid type: floating point `3.402823669209385e38`, expected u64 at line 1 column 51"},
      {with_eth(std::string(400, '9')), "number out of range at line 1 column 447"},
      {with_eth("1e400"), "number out of range at line 1 column 52"},
      // invalid UTF-8: in a text, a key, a model name; truncated, overlong, a surrogate, a stray byte
      {std::string(R"({"chain_id":1,"vault":")") + "\xff" + R"(","usd_per_eth_micros":1,"models":{}})",
       "invalid unicode code point at line 1 column 25"},
      {"{\"chain_id\":1,\"va\xc3\":1}", "invalid unicode code point at line 1 column 19"},
      {kHead + "\"models\":{\"\xc0\xaf\":{}}}", "invalid unicode code point at line 1 column 63"},
      {kHead + "\"models\":{\"\xed\xa0\x80\":{}}}", "invalid unicode code point at line 1 column 64"},
      {kHead + "\"models\":{\"\xe2\x82\"}}", "invalid unicode code point at line 1 column 63"},
      {kHead + "\"models\":{}}\xff", "trailing characters at line 1 column 62"},
      {"\xef\xbb\xbf" + with_rate("null"), "expected value at line 1 column 1"},
  };
  // Bodies reach a million bytes, so only their first 200 characters are shown on failure.
  for (const PriceCase& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body.substr(0, 200);
}

}  // namespace
}  // namespace talvo::protocol
