/*
 * Tests the record reader behind read_json against serde_json's exact messages and line and column
 * positions. Each type supplies a read_value that either declares its fields to read_record or
 * drives read_object directly with a per-member callback and a closing callback. Members can be
 * taken with hold() and read later by read_held_record, so a record can decide at its closing
 * brace using keys met in any order. A separate test checks that the nlohmann-based parse stops at
 * the same nesting depth.
 */
#include <talvo/protocol/json_nesting.h>
#include <talvo/protocol/json_records.h>
#include <talvo/protocol/raw_amount.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace talvo::protocol {
namespace {

// A small record family that uses every rule of the reader.
struct Inner {
  // n is required and label optional; the record may come as an object or as an array in field
  // order.
  std::uint64_t n = 0;
  std::optional<std::string> label;
};

// ObjectOrArray accepts [n] or [n, label]. An empty array is refused with a count of both fields,
// and a third element is a trailing-characters fault.
ReadStatus read_value(Reader& value, Inner& out) {
  return read_record(value, "struct Inner", {Field::required("n", out.n), Field::optional("label", out.label)},
                     RecordForms::ObjectOrArray);
}

// The index read into Sample::kind is the position of the matching string here, so chainlink reads
// as 1; matching is exact, case included.
constexpr std::array<std::string_view, 2> kKinds = {"fixed", "chainlink"};

// Covers each field kind: required scalars, optional containers, an optional bool and a custom
// variant field.
struct Sample {
  std::uint32_t id = 0;
  std::string name;
  std::vector<Inner> items;
  std::map<std::string, std::uint64_t> counts;
  std::optional<bool> flag;
  std::size_t kind = 0;
};

// Only id and name are required; the custom kind field passed false is optional too, since
// documents without kind are accepted.
ReadStatus read_value(Reader& value, Sample& out) {
  return read_record(value, "struct Sample",
                     {
                         Field::required("id", out.id),
                         Field::required("name", out.name),
                         Field::optional("items", out.items),
                         Field::optional("counts", out.counts),
                         Field::optional("flag", out.flag),
                         Field::custom("kind", false,
                                       [&out](Reader& v) -> ReadStatus {
                                         auto k = v.read_variant(kKinds);
                                         // The reader's fault is passed on unchanged, keeping its
                                         // message and position.
                                         if (!k) return talvo::unexpected(k.error());
                                         out.kind = *k;
                                         return {};
                                       }),
                     });
}

// Values held back until the closing brace, as a model entry of the price list is read: the
// held members are read as a record only after the whole object is known.
struct Flat {
  // provider is read as met; price and extra are held and read at the closing brace.
  std::string provider;
  U128 price = 0;
  std::optional<Inner> extra;
};

// The member callback reads provider at once and refuses a repeat of it, and holds every other
// member with its key. The closing callback first requires provider, then reads the held members
// as a record.
ReadStatus read_value(Reader& value, Flat& out) {
  std::optional<std::string> provider;
  std::vector<HeldEntry> rest;
  return value.read_object(
      "struct Flat",
      [&](std::string_view key, Reader& member) -> ReadStatus {
        if (key == "provider") {
          if (provider) return talvo::unexpected(Fault::duplicate_field(key));
          return member.read(provider.emplace());
        }
        // Syntax errors inside a held value surface here; type faults wait for read_held_record.
        auto held = member.hold();
        if (!held) return talvo::unexpected(held.error());
        rest.push_back({std::string(key), *held});
        return {};
      },
      [&]() -> ReadStatus {
        // Checked before any held member, so a missing provider wins over a bad held price.
        if (!provider) return talvo::unexpected(Fault::missing_field("provider"));
        out.provider = *provider;
        // deserialize_raw_amount takes a price given as a number or as a numeric string such as
        // +7.
        return read_held_record(
            rest, {Field::required("price", out.price, deserialize_raw_amount), Field::optional("extra", out.extra)});
      });
}

// amount is optional and read through deserialize_raw_amount; models maps names to Flat records,
// kept in key order by std::map.
struct Top {
  U128 amount = 0;
  std::map<std::string, Flat> models;
};

ReadStatus read_value(Reader& value, Top& out) {
  return read_record(
      value, "struct Top",
      {Field::optional("amount", out.amount, deserialize_raw_amount), Field::optional("models", out.models)});
}

std::span<const std::uint8_t> record_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class T>
std::string outcome(std::string_view doc) {
  auto got = read_json<T>(record_bytes(doc));
  return got ? "ok" : got.error().display();
}

struct RecordCase {
  std::string_view doc;
  std::string_view expected;  // "ok" or the full message with its position
};

// Each rule of the reader with the exact message and position that serde_json gives.
const RecordCase kSampleCases[] = {
    {R"({"id":1,"name":"a"})", "ok"},
    {R"({"name":"a","id":1,"unknown":{"deep":[1,{"x":null}]},"unknown":2})", "ok"},
    {"{\"id\":1,\"name\":\"a\\\"b\\n\\u0001\xc3\xa9\"}", "ok"},
    {R"({"id":1,"name":"a","counts":{"x":1,"x":2}})", "ok"},
    {" \t\r\n{\"id\":1,\"name\":\"a\"} \t\r\n", "ok"},
    // syntax
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"x", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {R"({"id")", "EOF while parsing an object at line 1 column 5"},
    {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
    {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
    {R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
    {R"({"id":1,})", "trailing comma at line 1 column 9"},
    {R"({"id" 1})", "expected `:` at line 1 column 7"},
    {R"({"id":1 "name":"a"})", "expected `,` or `}` at line 1 column 9"},
    {R"({1:1})", "key must be a string at line 1 column 2"},
    {R"({"id":1,"name":"a","items":[)", "EOF while parsing a list at line 1 column 28"},
    {R"({"id":1,"name":"a","other":[1 2]})", "expected `,` or `]` at line 1 column 31"},
    {R"({"id":1,"name":"a","other":[1,]})", "trailing comma at line 1 column 31"},
    {R"({"id":1,"name":"a","other":[1,{"z":]}]})", "expected value at line 1 column 36"},
    {R"({"id":01})", "invalid number at line 1 column 8"},
    {R"({"id":-})", "invalid number at line 1 column 8"},
    {R"({"id":1.})", "invalid number at line 1 column 9"},
    {R"({"id":1e+x})", "invalid number at line 1 column 10"},
    {R"({"id":1e400})", "number out of range at line 1 column 11"},
    {R"({"id":nulx})", "expected ident at line 1 column 10"},
    {R"({"id":tru)", "EOF while parsing a value at line 1 column 9"},
    {R"({"id":"abc)", "EOF while parsing a string at line 1 column 10"},
    {R"({"id":"a\x"})", "invalid escape at line 1 column 10"},
    {R"({"id":"a\u12x4"})", "invalid escape at line 1 column 14"},
    {R"({"id":"a\uDC00"})", "lone leading surrogate in hex escape at line 1 column 14"},
    {R"({"id":"a\uD800x"})", "unexpected end of hex escape at line 1 column 15"},
    {"{\"id\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"{\"id\":\"a\xff\"}", "invalid unicode code point at line 1 column 10"},
    {R"({"id":1,"name":"a"} x)", "trailing characters at line 1 column 21"},
    {R"({"id":1,"name":"a"}{})", "trailing characters at line 1 column 20"},
    // record rules
    {R"({})", "missing field `id` at line 1 column 2"},
    {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
    {R"({"id":1})", "missing field `name` at line 1 column 8"},
    {R"({"id":1,"id":2,"name":"a"})", "duplicate field `id` at line 1 column 12"},
    {R"({"id":1,"id" : 2,"name":"a"})", "duplicate field `id` at line 1 column 13"},
    {R"({"flag":null,"flag":true,"id":1,"name":"a"})", "duplicate field `flag` at line 1 column 19"},
    {"{\"id\":1,\n\"name\":\"a\",\n\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 3 column 8"},
    {R"({"id":"x","name":"a"})", "invalid type: string \"x\", expected u32 at line 1 column 9"},
    {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
    {R"({"id":4294967296,"name":"a"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
    {R"({"id":1.5,"name":"a"})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
    {R"({"id":1e3,"name":"a"})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 9"},
    {R"({"id":-0,"name":"a"})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
    {R"({"id":18446744073709551616,"name":"a"})",
     "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 26"},
    {R"({"id":true,"name":"a"})", "invalid type: boolean `true`, expected u32 at line 1 column 10"},
    {R"({"id":null,"name":"a"})", "invalid type: null, expected u32 at line 1 column 10"},
    {R"({"id":{},"name":"a"})", "invalid type: map, expected u32 at line 1 column 6"},
    {R"({"id":[1],"name":"a"})", "invalid type: sequence, expected u32 at line 1 column 6"},
    {R"({"id":1,"name":"q\"\\\n\t\u0001\u007f\u0000é"})", "ok"},
    {R"({"id":1,"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 15"},
    {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    {R"([1,"a"])", "invalid type: sequence, expected struct Sample at line 1 column 0"},
    {R"({"id":1,"name":"a","kind":"Fixed"})",
     "unknown variant `Fixed`, expected `fixed` or `chainlink` at line 1 column 33"},
    {R"({"id":1,"name":"a","kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 27"},
    {R"({"id":1,"name":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 27"},
    {R"({"id":1,"name":"a","items":[{"n":1},[2],[]]})",
     "invalid length 0, expected struct Inner with 2 elements at line 1 column 42"},
    {R"({"id":1,"name":"a","items":[[1,"x",3]]})", "trailing characters at line 1 column 36"},
    {R"({"id":1,"name":"a","items":[{"n":"1"}]})", "invalid type: string \"1\", expected u64 at line 1 column 36"},
    // the first fault in document order wins, even over a later syntax error
    {R"({"id":"x","name":"a","other":[1,{"z":]}]})", "invalid type: string \"x\", expected u32 at line 1 column 9"},
    {R"({"id":1,"name":"a","items":[1,]})", "invalid type: integer `1`, expected struct Inner at line 1 column 29"},
};

TEST(JsonRecords, EachRuleGivesItsMessageAndPosition) {
  for (const RecordCase& c : kSampleCases) EXPECT_EQ(outcome<Sample>(c.doc), c.expected) << c.doc;
}

// Mixes the object and array forms of Inner and reads the largest u32 and u64. A null optional
// reads as absent, strings keep their escapes, and the variant field stands first.
TEST(JsonRecords, ReadsFieldsAndContainers) {
  auto got = read_json<Sample>(record_bytes(
      R"({"kind":"chainlink","id":4294967295,"name":"q\"\u00e9","items":[{"label":null,"n":18446744073709551615},)"
      R"([7,"seven"],[8]],"counts":{"b":1,"a":2,"b":3},"flag":false})"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->id, 4294967295u);
  EXPECT_EQ(got->name, "q\"\xc3\xa9");
  EXPECT_EQ(got->kind, 1u);
  ASSERT_EQ(got->items.size(), 3u);
  EXPECT_EQ(got->items[0].n, 18446744073709551615u);
  EXPECT_FALSE(got->items[0].label);
  EXPECT_EQ(got->items[1].n, 7u);
  EXPECT_EQ(got->items[1].label, "seven");
  EXPECT_FALSE(got->items[2].label);
  // later duplicates replace earlier ones in a map; the map is ordered by key
  EXPECT_EQ(got->counts, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(got->flag, false);
}

// An integer that fits i64 is shown as an integer; -9223372036854775809, one below that range,
// becomes a float. Fractions and exponents print in serde's shortest float form, and strings use
// Rust debug escapes.
TEST(JsonRecords, DescribesValuesAsSerdeDoes) {
  const RecordCase cases[] = {
      {R"({"id":0.001})", "invalid type: floating point `0.001`, expected u32 at line 1 column 11"},
      {R"({"id":1e-7})", "invalid type: floating point `1e-7`, expected u32 at line 1 column 10"},
      {R"({"id":1e16})", "invalid type: floating point `1e16`, expected u32 at line 1 column 10"},
      {R"({"id":123.25e13})", "invalid type: floating point `1232500000000000.0`, expected u32 at line 1 column 15"},
      {R"({"id":-1.5e300})", "invalid type: floating point `-1.5e300`, expected u32 at line 1 column 14"},
      {R"({"id":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 26"},
      {R"({"id":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 26"},
      {R"({"id":false})", "invalid type: boolean `false`, expected u32 at line 1 column 11"},
      {R"({"id":"a\"b\\c\n\r\t\u0000\u001b\u007f\u0085é"})",
       "invalid type: string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1b}\\u{7f}\\u{85}\xc3\xa9\", expected u32 at line 1 column "
       "47"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(outcome<Sample>(c.doc), c.expected) << c.doc;
}

TEST(JsonRecords, NestingStopsAfter128Levels) {
  // nested(levels) puts levels-1 arrays inside the top object, making levels containers in all.
  // After the 23-character prefix, the 128th bracket, the 129th level, sits at column 151. With
  // the 5-character prefix of the last case it sits at column 133.
  auto nested = [](std::size_t levels) {
    return "{\"id\":1,\"name\":\"a\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(outcome<Sample>(nested(128)), "ok");
  EXPECT_EQ(outcome<Sample>(nested(129)), "recursion limit exceeded at line 1 column 151");
  EXPECT_EQ(outcome<Sample>("{\"x\":" + std::string(100000, '[')), "recursion limit exceeded at line 1 column 133");
}

// The documents read with nlohmann (chat bodies, attestation answers) stop at the same level,
// whether the innermost container is empty or holds a value.
TEST(JsonRecords, NlohmannParserStopsAtTheSameLevel) {
  // Builds levels containers: levels-1 outer ones alternating array and object, then an innermost
  // array holding inner. The closing loop walks i back down so each close matches its open.
  auto accepted = [](std::size_t levels, std::string_view inner) {
    // Arrays and objects in turn around an innermost array.
    std::string doc;
    for (std::size_t i = 0; i + 1 < levels; ++i) doc += i % 2 ? "{\"k\":" : "[";
    doc += "[" + std::string(inner) + "]";
    for (std::size_t i = levels - 1; i-- > 0;) doc += i % 2 ? "}" : "]";
    // Only JsonNestedTooDeep counts as refusal; any other exception escapes and fails the test.
    try {
      (void)parse_json_within_nesting_limit<nlohmann::ordered_json>(doc);
      return true;
    } catch (const JsonNestedTooDeep&) {
      return false;
    }
  };
  for (std::string_view inner : {"", "7"}) {
    EXPECT_TRUE(accepted(1, inner)) << inner;
    EXPECT_TRUE(accepted(kMaxJsonNesting - 1, inner)) << inner;
    EXPECT_TRUE(accepted(kMaxJsonNesting, inner)) << inner;
    EXPECT_FALSE(accepted(kMaxJsonNesting + 1, inner)) << inner;
  }
  // An unclosed run of brackets gives the nesting error rather than an end-of-input parse error.
  EXPECT_THROW(parse_json_within_nesting_limit<nlohmann::json>(std::string(100000, '[')), JsonNestedTooDeep);
}

// Faults in held members are placed at their object's closing brace: the bad price at column 44
// and the repeated price at column 51. A repeated provider, read at once, is reported at its key,
// column 41.
TEST(JsonRecords, HeldBackValuesAreJudgedAtTheClosingBrace) {
  const RecordCase cases[] = {
      {R"({"models":{"m":{"price":"+7","provider":"p","extra":[1]}}})", "ok"},
      {R"({"models":{"m":{"price":"1"}}})", "missing field `provider` at line 1 column 28"},
      // provider is reported missing before anything held back is looked at
      {R"({"models":{"m":{"price":"x"}}})", "missing field `provider` at line 1 column 28"},
      {R"({"models":{"m":{"provider":"p","price":"x" }}})", "invalid digit found in string at line 1 column 44"},
      {R"({"models":{"m":{"provider":"p","price":1,"price":2}}})", "duplicate field `price` at line 1 column 51"},
      {R"({"models":{"m":{"provider":"p","extra":{"n":"1"},"price":1}}})",
       "invalid type: string \"1\", expected u64 at line 1 column 59"},
      {R"({"models":{"m":{"provider":"p"}}})", "missing field `price` at line 1 column 31"},
      {R"({"models":{"m":{"provider":"p","price":1,"extra":[1,null,3,4]}}})",
       "invalid length 4, expected 2 elements in sequence at line 1 column 62"},
      {R"({"models":{"m":{"provider":"p","provider":"q"}}})", "duplicate field `provider` at line 1 column 41"},
      {R"({"models":{"m":{"provider":5}}})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"models":{"m":[]}})", "invalid type: sequence, expected struct Flat at line 1 column 15"},
      // a syntax error inside a held value is met while holding it
      {R"({"models":{"m":{"price":[1,]}}})", "trailing comma at line 1 column 28"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(outcome<Top>(c.doc), c.expected) << c.doc;
  // The string +7 reads as price 7, and the one-element array [1] reads as Inner with n 1.
  auto got = read_json<Top>(record_bytes(R"({"models":{"m":{"price":"+7","provider":"p","extra":[1]}}})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->models.at("m").price, 7u);
  EXPECT_EQ(got->models.at("m").extra->n, 1u);
}

TEST(JsonRecords, FaultsAfterAValueStandAtTheEndOfItsContainer) {
  // An amount is judged after it was read whole; serde_json then places the fault after the white
  // space that follows, taking a closing brace that comes next.
  const RecordCase cases[] = {
      {R"({"amount":"x"})", "invalid digit found in string at line 1 column 14"},
      {R"({"amount":"x" ,"models":{}})", "invalid digit found in string at line 1 column 14"},
      {R"({"amount":[1,2]})", "data did not match any variant of untagged enum Raw at line 1 column 16"},
      {R"({"amount":[1,})", "expected value at line 1 column 14"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(outcome<Top>(c.doc), c.expected) << c.doc;
}

// A record tagged by one of its own keys, which may stand anywhere: the tag is judged when met,
// the other members are held back and read as the chosen variant at the closing brace.
struct Tagged {
  // variant is the kKinds index of the source tag; feed and round are filled only for chainlink.
  std::size_t variant = 0;
  std::string feed;
  U128 round = 0;
};

// Every member except source is held, and source is read as a variant when met and accepted only
// once. At the closing brace a missing tag is a fault. Index 0 returns without reading the held
// members, so their types are never checked, and chainlink reads them as a record needing feed and
// round.
ReadStatus read_value(Reader& value, Tagged& out) {
  std::optional<std::size_t> tag;
  std::vector<HeldEntry> rest;
  return value.read_object(
      "internally tagged enum Tagged",
      [&](std::string_view key, Reader& member) -> ReadStatus {
        if (key != "source") {
          auto held = member.hold();
          if (!held) return talvo::unexpected(held.error());
          rest.push_back({std::string(key), *held});
          return {};
        }
        if (tag) return talvo::unexpected(Fault::duplicate_field("source"));
        auto index = member.read_variant(kKinds);
        if (!index) return talvo::unexpected(index.error());
        tag = *index;
        return {};
      },
      [&]() -> ReadStatus {
        if (!tag) return talvo::unexpected(Fault::missing_field("source"));
        out.variant = *tag;
        if (*tag == 0) return {};
        return read_held_record(
            rest, {Field::required("feed", out.feed), Field::required("round", out.round, deserialize_raw_amount)});
      });
}

// The table reads a map of Tagged, so each record sits under key x; fixed accepts a feed of the
// wrong type since held members go unread.
TEST(JsonRecords, TagMayStandAnywhereInItsObject) {
  const RecordCase cases[] = {
      {R"({"x":{"feed":"f","round":"2","source":"chainlink"}})", "ok"},
      {R"({"x":{"source":"fixed","feed":1}})", "ok"},
      {R"({"x":{"feed":"f","source":"Fixed"}})",
       "unknown variant `Fixed`, expected `fixed` or `chainlink` at line 1 column 33"},
      {R"({"x":{"source":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 16"},
      {R"({"x":{"source":"fixed","source":"fixed"}})", "duplicate field `source` at line 1 column 31"},
      {R"({"x":{"feed":"f"}})", "missing field `source` at line 1 column 17"},
      {R"({"x":{"source":"chainlink","feed":"f"}})", "missing field `round` at line 1 column 38"},
      {R"({"x":"fixed"})",
       "invalid type: string \"fixed\", expected internally tagged enum Tagged at line 1 column 12"},
  };
  using Rates = std::map<std::string, Tagged>;
  for (const RecordCase& c : cases) EXPECT_EQ(outcome<Rates>(c.doc), c.expected) << c.doc;
}

// [1] is accepted with n alone and only the empty array is refused; a third element ends the array
// form with a trailing-characters fault at column 10.
TEST(JsonRecords, ArrayFormNeedsEveryRequiredValue) {
  EXPECT_EQ(outcome<std::vector<Inner>>(R"([[1],[2,"b"],{"n":3}])"), "ok");
  EXPECT_EQ(outcome<std::vector<Inner>>(R"([[]])"),
            "invalid length 0, expected struct Inner with 2 elements at line 1 column 3");
  EXPECT_EQ(outcome<std::vector<Inner>>(R"([[1,null,2]])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(outcome<std::vector<Inner>>(R"([["1"]])"), "invalid type: string \"1\", expected u64 at line 1 column 5");
}

}  // namespace
}  // namespace talvo::protocol
