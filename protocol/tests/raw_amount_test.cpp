#include <talvo/protocol/raw_amount.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace talvo::protocol {
namespace {

// {"a": amount} read directly, and the same amount held back to the closing brace.
struct Direct {
  U128 a = 0;
};
ReadStatus read_value(Reader& value, Direct& out) {
  return read_record(value, "struct Direct", {Field::required("a", out.a, deserialize_raw_amount)});
}

struct Held {
  U128 a = 0;
};
ReadStatus read_value(Reader& value, Held& out) {
  std::optional<HeldValue> held;
  return value.read_object(
      "struct Held",
      [&](std::string_view, Reader& member) -> ReadStatus {
        auto kept = member.hold();
        if (!kept) return talvo::unexpected(kept.error());
        held = *kept;
        return {};
      },
      [&]() -> ReadStatus {
        auto amount = deserialize_raw_amount_content(*held);
        if (!amount) return talvo::unexpected(amount.error());
        out.a = *amount;
        return {};
      });
}

constexpr U128 kU64Max = 18446744073709551615u;

struct AmountCase {
  std::string value;                       // the JSON text of the amount
  std::variant<U128, std::string> expect;  // the amount, or the message
};

std::vector<AmountCase> cases() {
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  const std::string none = "data did not match any variant of untagged enum Raw";
  return {
      {R"("5")", U128{5}},
      {R"("+5")", U128{5}},
      {R"("007")", U128{7}},
      {'"' + std::string(60, '0') + "9\"", U128{9}},
      {R"("0")", U128{0}},
      {R"("340282366920938463463374607431768211455")", kU128Max},
      {R"("\u0031\u0032")", U128{12}},  // the text after unescaping counts
      {R"("340282366920938463463374607431768211456")", large},
      {R"("3402823669209384634633746074317682114550")", large},
      {R"("")", empty},
      {R"("+")", digit},
      {R"("-")", digit},
      {R"("++5")", digit},
      {R"("-5")", digit},
      {R"(" 5")", digit},
      {R"("5 ")", digit},
      {R"("1_000")", digit},
      {R"("1.0")", digit},
      {R"("0x10")", digit},
      {R"("1e3")", digit},
      {"0", U128{0}},
      {"18446744073709551615", kU64Max},
      {"18446744073709551616", none},
      {"1.0", none},
      {"1e3", none},
      {"-1", none},
      {"-0", none},
      {"null", none},
      {"true", none},
      {"false", none},
      {R"({"a":1})", none},
      {"[1]", none},
  };
}

template <class T>
void check_all() {
  for (const AmountCase& c : cases()) {
    const std::string doc = R"({"a":)" + c.value + "}";
    auto got = read_json<T>(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
    if (const U128* amount = std::get_if<U128>(&c.expect)) {
      ASSERT_TRUE(got) << doc << ": " << got.error().display();
      EXPECT_TRUE(got->a == *amount) << doc;
    } else {
      ASSERT_FALSE(got) << doc;
      // Placed on the closing brace in both forms.
      EXPECT_EQ(got.error().display(),
                std::get<std::string>(c.expect) + " at line 1 column " + std::to_string(doc.size()))
          << doc;
    }
  }
}

TEST(RawAmount, ReadsStringsAndIntegersByTheRule) { check_all<Direct>(); }

TEST(RawAmount, HeldBackAmountsFollowTheSameRule) { check_all<Held>(); }

TEST(RawAmount, SyntaxErrorInsideTheValueWins) {
  const std::string doc = R"({"a":[1,}})";
  auto got = read_json<Direct>(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "expected value at line 1 column 9");
}

}  // namespace
}  // namespace talvo::protocol
