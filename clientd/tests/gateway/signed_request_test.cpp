// Signed gateway requests: the URL, the fields in their order, the body as given, and signatures
// that an Ed25519 verifier of its own (OpenSSL's, over the message bytes written out here)
// accepts.
#include "gateway/signed_request.h"
#include "gateway_fixture.h"

#include <talvo/handle.h>
#include <talvo/protocol/types.h>

#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace talvo::clientd::testing {
namespace {

using protocol::MicroUsd;
using protocol::Wei;

std::string field(const http::ClientRequest& request, std::string_view name) {
  auto value = http::find_field(request.headers, name);
  return value ? std::string(*value) : "<absent>";
}

std::vector<std::string> field_names(const http::ClientRequest& request) {
  std::vector<std::string> names;
  for (const auto& f : request.headers) names.push_back(f.name);
  return names;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return protocol::hex_lower(digest);
}

// OpenSSL's own check of an Ed25519 signature given as 128 hex digits.
bool openssl_verifies(const protocol::Hash32& public_key, std::string_view message, std::string_view signature_hex) {
  std::vector<unsigned char> signature;
  for (std::size_t i = 0; i + 1 < signature_hex.size(); i += 2)
    signature.push_back(static_cast<unsigned char>(std::stoi(std::string(signature_hex.substr(i, 2)), nullptr, 16)));
  talvo::Handle<EVP_PKEY, EVP_PKEY_free> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  talvo::Handle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  return key && context && signature.size() == 64 &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

constexpr std::string_view kSignedVault = "0x1111111111111111111111111111111111111111";
constexpr std::string_view kSubAccount = "0x2222222222222222222222222222222222222222";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000)) + 999ms;

class SignedRequests : public GatewayFixture {
 protected:
  std::shared_ptr<Gateway> gateway_ = gateway(test_config("https://gateway.example"));
};

TEST_F(SignedRequests, TheChatRequestAndTheReceiptCarryTheirFieldsInOrder) {
  struct Case {
    const char* caller;
    std::string path, body;
    bool event_stream;
    std::optional<MicroUsd> rate;
    const char* accept;
    const char* rate_field;
  };
  const Case cases[] = {
      {"streamed chat", "/v1/chat/completions", R"({"model":"m","stream":true})", true, MicroUsd(3000000000),
       "text/event-stream", "3000000000"},
      {"chat", "/v1/chat/completions", R"({"model":"m"})", false, MicroUsd(0), "application/json", "0"},
      {"receipt", "/v1/receipts", "{}", false, std::nullopt, "application/json", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    auto built = build_signed_request(*gateway_, c.path, c.body, Wei(42), c.event_stream, c.rate, kNow);
    EXPECT_TRUE(built.client == gateway_->plain_client);
    EXPECT_EQ(built.request.method, "POST");
    EXPECT_EQ(built.request.url, "https://gateway.example" + c.path);
    EXPECT_EQ(built.request.body, c.body);
    std::vector<std::string> names = {
        "content-type",  "accept",          "x-talvo-sub-account",       "x-talvo-timestamp",
        "x-talvo-nonce", "x-talvo-receipt", "x-talvo-receipt-signature", "x-talvo-signature"};
    if (c.rate) names.push_back("x-talvo-usd-per-eth-micros");
    EXPECT_EQ(field_names(built.request), names);
    EXPECT_EQ(field(built.request, "content-type"), "application/json");
    EXPECT_EQ(field(built.request, "accept"), c.accept);
    EXPECT_EQ(field(built.request, "x-talvo-sub-account"), kSubAccount);
    EXPECT_EQ(field(built.request, "x-talvo-timestamp"), "1765000000");
    EXPECT_EQ(field(built.request, "x-talvo-receipt"), "42");
    EXPECT_EQ(field(built.request, "x-talvo-usd-per-eth-micros"), c.rate_field);
  }
}

TEST_F(SignedRequests, AnIndependentVerifierAcceptsBothSignaturesOverTheExactMessages) {
  const protocol::Hash32 public_key = gateway_->session_key().public_key();
  const std::string body = std::string(4096, 'x') + "\xc3\xa9";
  const Wei receipt = *Wei::parse("340282366920938463463374607431768211455");
  for (int send = 0; send < 2; ++send) {
    SCOPED_TRACE(send);
    auto built = build_signed_request(*gateway_, "/v1/chat/completions", body, receipt, true, MicroUsd(1), kNow);
    const http::ClientRequest& request = built.request;
    std::string request_message = fmt::format(
        "talvo-request-v1\n8453\n{}\n{}\nPOST\n/v1/chat/completions\n1765000000\n{}\n{}\n{}", kSignedVault, kSubAccount,
        field(request, "x-talvo-nonce"), "340282366920938463463374607431768211455", sha256_hex(body));
    std::string receipt_message = fmt::format("talvo-receipt-v1\n8453\n{}\n{}\n{}", kSignedVault, kSubAccount,
                                              "340282366920938463463374607431768211455");
    EXPECT_TRUE(openssl_verifies(public_key, request_message, field(request, "x-talvo-signature")));
    EXPECT_TRUE(openssl_verifies(public_key, receipt_message, field(request, "x-talvo-receipt-signature")));
    EXPECT_FALSE(openssl_verifies(public_key, request_message + " ", field(request, "x-talvo-signature")));
  }
}

TEST_F(SignedRequests, RequestsOfOneSecondShareTheTimeButNotTheNonceAndTheReceiptSignatureFollowsTheAmount) {
  auto first = build_signed_request(*gateway_, "/v1/receipts", "{}", Wei(7), false, std::nullopt, kNow);
  auto second = build_signed_request(*gateway_, "/v1/receipts", "{}", Wei(7), false, std::nullopt, kNow + 0ms);
  auto other = build_signed_request(*gateway_, "/v1/receipts", "{}", Wei(8), false, std::nullopt, kNow);
  auto again = build_signed_request(*gateway_, "/v1/receipts", "{}", Wei(7), false, std::nullopt, kNow);

  EXPECT_EQ(field(first.request, "x-talvo-timestamp"), field(second.request, "x-talvo-timestamp"));
  EXPECT_NE(field(first.request, "x-talvo-nonce"), field(second.request, "x-talvo-nonce"));
  EXPECT_EQ(field(first.request, "x-talvo-nonce").size(), 32u);
  EXPECT_NE(field(first.request, "x-talvo-signature"), field(second.request, "x-talvo-signature"));
  EXPECT_EQ(field(first.request, "x-talvo-receipt-signature"), field(second.request, "x-talvo-receipt-signature"));
  EXPECT_NE(field(first.request, "x-talvo-receipt-signature"), field(other.request, "x-talvo-receipt-signature"));
  EXPECT_EQ(field(first.request, "x-talvo-receipt-signature"), field(again.request, "x-talvo-receipt-signature"));
}

TEST_F(SignedRequests, TheUrlIsTheCurrentEndpointsFollowedByThePathAndTheSignatureIgnoresTheEndpoint) {
  auto pinned = build_pinned_client(io_.get_executor(), protocol::Hash32{}, std::nullopt);
  ASSERT_TRUE(pinned);
  set_endpoint(*gateway_, {"https://tee.gateway.example:8443/", *pinned});

  auto built = build_signed_request(*gateway_, "/v1/receipts", "{}", Wei(1), false, std::nullopt, kNow);
  EXPECT_EQ(built.request.url, "https://tee.gateway.example:8443//v1/receipts");
  EXPECT_TRUE(built.client == *pinned);
  std::string receipt_message = fmt::format("talvo-receipt-v1\n8453\n{}\n{}\n1", kSignedVault, kSubAccount);
  EXPECT_TRUE(openssl_verifies(gateway_->session_key().public_key(), receipt_message,
                               field(built.request, "x-talvo-receipt-signature")));
}

TEST_F(SignedRequests, EverySendOfASharedBodyCarriesTheSameBytesUncopied) {
  const auto body = std::make_shared<const std::string>(R"({"model":"m"})");
  for (const Wei receipt : {Wei(1), Wei(2)}) {
    auto built = build_signed_request(*gateway_, "/v1/chat/completions", body, receipt, false, MicroUsd(1), kNow);
    EXPECT_EQ(built.request.body.data(), body->data());
    EXPECT_EQ(built.request.body, *body);
  }
}

TEST_F(SignedRequests, AReceiptSignedAheadIsMadeOnceForTheHighestAmountAskedAndCarriedByTheNextRequest) {
  // A runtime of its own that runs only when the test says, to see the jobs the gateway posts.
  boost::asio::io_context runtime;
  auto built = build_gateway(runtime.get_executor(), test_config("https://gateway.example"),
                             protocol::generate_session_key(), test_sub_account());
  ASSERT_TRUE(built);
  const std::shared_ptr<Gateway> gateway = *built;

  for (const int amount : {5, 9, 7}) sign_receipt_ahead(gateway, Wei(amount));
  EXPECT_FALSE(gateway->signer.kept_receipt());
  EXPECT_EQ(runtime.run(), 1u);
  EXPECT_EQ(gateway->signer.kept_receipt(), Wei(9));

  sign_receipt_ahead(gateway, Wei(9));  // kept already: no job
  runtime.restart();
  EXPECT_EQ(runtime.poll(), 0u);

  auto request = build_signed_request(*gateway, "/v1/receipts", "{}", Wei(9), false, std::nullopt, kNow);
  EXPECT_TRUE(openssl_verifies(gateway->session_key().public_key(),
                               fmt::format("talvo-receipt-v1\n8453\n{}\n{}\n9", kSignedVault, kSubAccount),
                               field(request.request, "x-talvo-receipt-signature")));
}

TEST(UnixSeconds, TruncatesAndGivesZeroBefore1970) {
  using std::chrono::system_clock;
  const std::pair<system_clock::time_point, std::uint64_t> cases[] = {
      {system_clock::time_point(-1s), 0},
      {system_clock::time_point(-1ms), 0},
      {system_clock::time_point(0s), 0},
      {system_clock::time_point(1999ms), 1},
      {kNow, 1765000000},
  };
  for (const auto& [time, seconds] : cases) EXPECT_EQ(unix_seconds(time), seconds);
}

}  // namespace
}  // namespace talvo::clientd::testing
