// The simulator refuses what a gateway must refuse: unsigned and badly signed requests, headers
// in any but their one form, another sub-account, a timestamp outside the window, a replay.
#include "sim_test_support.h"

#include <functional>

namespace talvo::gateway_sim_testing {
namespace {

// The simulator's clock is pinned to this value and valid calls are signed at it, so a timestamp's
// distance from "now" is exactly the offset a test gives it.
constexpr std::uint64_t kNow = 1'750'000'000;

// Starts from the shared test options and replaces only the clock, so the window checks give the
// same result on every run.
gateway_sim::SimulatorOptions fixed_clock_options() {
  auto options = test_options(test_signer());
  options.unix_now = [] { return kNow; };
  return options;
}

// Drops every field whose name matches exactly. The comparison is case-sensitive, so the
// lower-case names used here must match the stored ones.
void remove_header(HttpCall& call, std::string_view name) {
  std::erase_if(call.headers, [&](const http::Field& field) { return field.name == name; });
}

// Rewrites every field with this name and adds none. On a call without the header it changes
// nothing.
void set_header(HttpCall& call, std::string_view name, std::string value) {
  for (auto& field : call.headers)
    if (field.name == name) field.value = value;
}

// Gives an empty string when the header is absent, so a rewrite applied to a missing header works
// on "".
std::string header_of(const HttpCall& call, std::string_view name) {
  return std::string(http::find_field(call.headers, name).value_or(""));
}

struct RefusalCase {
  std::string name;
  std::function<void(HttpCall&, const TestSigner&)> change;
  unsigned status;
  std::string code;
  // The test checks that the answer body contains this text, not that it equals it.
  std::string message;  // a part of the message

  // Lets gtest print a failing case by its name instead of dumping the struct.
  friend void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }
};

class SignedCheck : public SimulatorTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  SignedCheck() : SimulatorTest(fixed_clock_options()) {}

  // The timestamp parameter lets the window tests sign at the window's edges. The receipt of 5 wei
  // is the value the tampering cases below raise or repeat.
  HttpCall valid_call(std::uint64_t timestamp = kNow, protocol::Wei receipt = protocol::Wei(5)) {
    return signed_call(signer_, "/v1/chat/completions", chat_body("hello"),
                       {receipt, protocol::MicroUsd(gateway_sim::kDefaultUsdPerEthMicros), false, timestamp});
  }
};

// The second send has the same headers, nonce and signature as the first, and only the replay
// check refuses it.
TEST_F(SignedCheck, ServesAValidRequestOnceAndRefusesItsReplay) {
  HttpCall call = valid_call();
  EXPECT_EQ(send(call).status, 200u);
  HttpAnswer replayed = send(call);
  EXPECT_EQ(replayed.status, 401u);
  EXPECT_NE(replayed.body.find("\"code\":\"replayed_request\""), std::string::npos) << replayed.body;
}

// Both edges count as inside the window. The stale cases below sign one second past each edge.
TEST_F(SignedCheck, AcceptsTimestampsAtTheEdgesOfTheWindow) {
  EXPECT_EQ(send(valid_call(kNow - gateway_sim::kTimestampWindowSeconds)).status, 200u);
  EXPECT_EQ(send(valid_call(kNow + gateway_sim::kTimestampWindowSeconds)).status, 200u);
}

// Each case starts from a call that would succeed and applies one change. Besides the status, code
// and message, it checks two more things: the refusal is logged as the only record, and nothing is
// charged.
TEST_P(SignedCheck, RefusesTheRequest) {
  HttpCall call = valid_call();
  GetParam().change(call, signer_);
  HttpAnswer answer = send(call);
  EXPECT_EQ(answer.status, GetParam().status) << answer.body;
  EXPECT_NE(answer.body.find("\"code\":\"" + GetParam().code + "\""), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(GetParam().message), std::string::npos) << answer.body;
  auto records = sim_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.back().refusal, GetParam().code);
  EXPECT_EQ(sim_->totals().cumulative, protocol::Wei(0));
}

std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases;
  // Removing any one of these six headers alone is reported as that header missing.
  for (std::string name : {"x-talvo-sub-account", "x-talvo-timestamp", "x-talvo-nonce", "x-talvo-receipt",
                           "x-talvo-receipt-signature", "x-talvo-signature"})
    cases.push_back({"Without_" + name, [name](HttpCall& call, const TestSigner&) { remove_header(call, name); }, 401,
                     "invalid_signature", "missing header " + name});
  // Only the price header survives. The expected message names the sub-account, so that is the
  // header reported first when all are missing.
  cases.push_back({"Unsigned",
                   [](HttpCall& call, const TestSigner&) {
                     std::erase_if(call.headers, [](const http::Field& field) {
                       return field.name.starts_with("x-talvo-") && field.name != "x-talvo-usd-per-eth-micros";
                     });
                   },
                   401, "invalid_signature", "missing header x-talvo-sub-account"});
  // Captures cases by reference and adds a case that rewrites the header's current value, so the
  // value stays close to valid and only its form is wrong.
  auto malformed = [&](std::string name, std::string header, std::function<std::string(std::string)> rewrite) {
    cases.push_back({name,
                     [header, rewrite](HttpCall& call, const TestSigner&) {
                       set_header(call, header, rewrite(header_of(call, header)));
                     },
                     401, "invalid_signature", "malformed header " + header});
  };
  auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  malformed("UpperCaseNonce", "x-talvo-nonce", upper);
  malformed("UpperCaseSignature", "x-talvo-signature", upper);
  malformed("ReceiptWithPlusSign", "x-talvo-receipt", [](std::string text) { return "+" + text; });
  malformed("TimestampWithLeadingZero", "x-talvo-timestamp", [](std::string text) { return "0" + text; });
  // Drops the first two characters, so the nonce is shorter than its required form.
  malformed("ShortNonce", "x-talvo-nonce", [](std::string text) { return text.substr(2); });
  cases.push_back({"RepeatedReceipt",
                   [](HttpCall& call, const TestSigner&) {
                     // The repeat carries the same value "5", so the duplicate itself is what is
                     // refused.
                     call.headers.push_back({"x-talvo-receipt", "5"});
                   },
                   401, "invalid_signature", "malformed header x-talvo-receipt"});
  // A well-formed address of 40 'a's that is not the signer's. It gets 403, not 401, and the
  // message holds its prefix.
  cases.push_back(
      {"AnotherSubAccount",
       [](HttpCall& call, const TestSigner&) { set_header(call, "x-talvo-sub-account", "0x" + std::string(40, 'a')); },
       403, "sub_account_inactive", "0xaaaa"});
  // A one-letter change to the body after signing is enough to break the request signature.
  cases.push_back({"TamperedBody", [](HttpCall& call, const TestSigner&) { call.body = chat_body("hellO"); }, 401,
                   "invalid_signature", "x-talvo-signature: signature does not verify"});
  // The receipt is raised without re-signing, so the request signature fails before the receipt is
  // checked.
  cases.push_back({"ReceiptRaisedAfterSigning",
                   [](HttpCall& call, const TestSigner&) { set_header(call, "x-talvo-receipt", "6"); }, 401,
                   "invalid_signature", "x-talvo-signature: signature does not verify"});
  // The request signature of receipt 5 with the receipt signature of 6: only the receipt check
  // can catch it.
  cases.push_back({"ReceiptSignatureOfAnotherAmount",
                   [](HttpCall& call, const TestSigner& signer) {
                     HttpCall other = receipt_call(signer, protocol::Wei(6));
                     set_header(call, "x-talvo-receipt-signature", header_of(other, "x-talvo-receipt-signature"));
                   },
                   401, "invalid_signature", "x-talvo-receipt-signature: signature does not verify"});
  cases.push_back({"SignedByAnotherKey",
                   [](HttpCall& call, const TestSigner& signer) {
                     // The fresh session key is the only difference, because the sub-account is
                     // copied from the real signer. The whole call is re-signed with that key.
                     TestSigner other = test_signer();
                     other.key = protocol::generate_session_key();
                     other.sub_account = signer.sub_account;
                     call = signed_call(
                         other, call.target, call.body,
                         {protocol::Wei(5), protocol::MicroUsd(gateway_sim::kDefaultUsdPerEthMicros), false, kNow});
                   },
                   401, "invalid_signature", "x-talvo-signature: signature does not verify"});
  for (auto [name, offset] : {std::pair{"SignedTooLongAgo", -1}, std::pair{"SignedInTheFuture", 1}})
    cases.push_back(
        {name,
         [offset](HttpCall& call, const TestSigner& signer) {
           // The offset is made signed before multiplying, so with a 300 s window this gives kNow
           // - 301 or kNow + 301.
           std::uint64_t at = kNow + offset * static_cast<std::int64_t>(gateway_sim::kTimestampWindowSeconds + 1);
           call = signed_call(signer, call.target, call.body,
                              {protocol::Wei(5), protocol::MicroUsd(gateway_sim::kDefaultUsdPerEthMicros), false, at});
         },
         401, "stale_request", "more than 300 s"});
  return cases;
}

// gtest names allow only letters, digits and underscores, so the hyphens in names like
// Without_x-talvo-nonce become underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SignedCheck, ::testing::ValuesIn(refusal_cases()), [](const auto& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
}  // namespace talvo::gateway_sim_testing
