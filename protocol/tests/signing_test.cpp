#include <talvo/protocol/signing.h>

#include <talvo/handle.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <set>
#include <string>

namespace talvo::protocol {
namespace {

const char* kRfc8032Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Address filled(std::uint8_t byte) {
  Address a;
  a.fill(byte);
  return a;
}

// Verifies with OpenSSL directly, independent of SessionKey.
bool openssl_verifies(const Hash32& public_key, std::string_view message, const std::string& signature_hex) {
  auto sig = parse_key32_hex(signature_hex.substr(0, 64), "r");
  auto s = parse_key32_hex(signature_hex.substr(64), "s");
  if (!sig || !s || signature_hex.size() != 128) return false;
  unsigned char raw[64];
  std::copy(sig->begin(), sig->end(), raw);
  std::copy(s->begin(), s->end(), raw + 32);
  talvo::Handle<EVP_PKEY, EVP_PKEY_free> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  talvo::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), raw, sizeof raw, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

TEST(SessionKey, Rfc8032TestOne) {
  auto key = parse_session_key(kRfc8032Seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_lower(key->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex_lower(key->sign(std::string_view(""))),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  EXPECT_EQ(key->secret_hex(), kRfc8032Seed);
}

TEST(SessionKey, TextForms) {
  const std::string seed = kRfc8032Seed;
  for (const std::string& text : {seed, "0x" + seed, seed + "\n", "  0x" + seed + "  \r\n", "\u3000" + seed}) {
    auto key = parse_session_key(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key->secret_hex(), seed);
  }
  for (const std::string& text :
       {seed.substr(0, 62), seed + "00", seed.substr(0, 63) + "g", std::string(), "0X" + seed, seed.substr(0, 63)}) {
    auto key = parse_session_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().display(), "malformed hex: session key");
  }
}

TEST(SessionKey, GeneratedKeysDifferAndSign) {
  SessionKey a = generate_session_key();
  SessionKey b = generate_session_key();
  EXPECT_NE(a.public_key(), b.public_key());
  Signature sig = a.sign(std::string_view("hello"));
  EXPECT_TRUE(verify_signature(a.public_key(), bytes_of("hello"), sig));
  EXPECT_FALSE(verify_signature(b.public_key(), bytes_of("hello"), sig));
  EXPECT_FALSE(verify_signature(a.public_key(), bytes_of("hellO"), sig));
}

TEST(RequestMessage, ExactText) {
  Deployment deployment{8453, filled(0x11)};
  std::string message = request_message(deployment, filled(0x22), "post", "/v1/chat/completions", 1700000000,
                                        "00112233445566778899aabbccddeeff", Wei(42), bytes_of("{}"));
  EXPECT_EQ(message,
            "talvo-request-v1\n"
            "8453\n"
            "0x1111111111111111111111111111111111111111\n"
            "0x2222222222222222222222222222222222222222\n"
            "POST\n"
            "/v1/chat/completions\n"
            "1700000000\n"
            "00112233445566778899aabbccddeeff\n"
            "42\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(RequestMessage, MethodCaseAmountsAndEmptyBody) {
  Deployment deployment{1, Address{}};
  std::string message = request_message(deployment, Address{}, "pOst\xc3\xa9", "/v1/receipts", 0, "n", Wei::max(), {});
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 9);
  EXPECT_NE(message.find("\nPOST\xc3\xa9\n"), std::string::npos);
  EXPECT_NE(message.find("\n340282366920938463463374607431768211455\n"), std::string::npos);
  EXPECT_TRUE(message.ends_with("\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(ReceiptMessage, ExactText) {
  std::string message = receipt_message(Deployment{1, filled(0xab)}, filled(0x01), Wei(0));
  EXPECT_EQ(message,
            "talvo-receipt-v1\n1\n0xabababababababababababababababababababab\n"
            "0x0101010101010101010101010101010101010101\n0");
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 4);
}

TEST(SignRequest, SignaturesVerifyOverTheExactMessages) {
  auto key = parse_session_key(kRfc8032Seed);
  ASSERT_TRUE(key);
  Deployment deployment{8453, filled(0x11)};
  Address sub = filled(0x22);
  std::string body = R"({"model":"m","messages":[]})";
  RequestToSign request{"POST", "/v1/chat/completions", bytes_of(body), Wei(1234), 1700000000};
  SignedRequest signed_request = sign_request(*key, deployment, sub, request);

  EXPECT_EQ(signed_request.nonce.size(), 32u);
  EXPECT_EQ(signed_request.signature.size(), 128u);
  EXPECT_EQ(signed_request.receipt_signature.size(), 128u);
  std::string message = request_message(deployment, sub, "POST", "/v1/chat/completions", 1700000000,
                                        signed_request.nonce, Wei(1234), bytes_of(body));
  EXPECT_TRUE(openssl_verifies(key->public_key(), message, signed_request.signature));
  EXPECT_TRUE(openssl_verifies(key->public_key(), receipt_message(deployment, sub, Wei(1234)),
                               signed_request.receipt_signature));
  EXPECT_FALSE(openssl_verifies(key->public_key(), message + " ", signed_request.signature));
}

TEST(SignRequest, FreshNonceButDeterministicReceiptSignature) {
  SessionKey key = generate_session_key();
  RequestToSign request{"POST", "/v1/receipts", bytes_of("{}"), Wei(7), 1};
  SignedRequest a = sign_request(key, Deployment{1, Address{}}, Address{}, request);
  SignedRequest b = sign_request(key, Deployment{1, Address{}}, Address{}, request);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.signature, b.signature);
  EXPECT_EQ(a.receipt_signature, b.receipt_signature);
}

// A verifier independent of the one that signs: nettle's.
bool nettle_verifies(const Hash32& public_key, std::string_view message, std::string_view signature_hex) {
  auto r = parse_key32_hex(signature_hex.substr(0, 64), "r");
  auto s = parse_key32_hex(signature_hex.substr(64), "s");
  if (!r || !s || signature_hex.size() != 128) return false;
  std::array<std::uint8_t, 64> signature{};
  std::copy(r->begin(), r->end(), signature.begin());
  std::copy(s->begin(), s->end(), signature.begin() + 32);
  return ed25519_sha512_verify(public_key.data(), message.size(), reinterpret_cast<const std::uint8_t*>(message.data()),
                               signature.data()) == 1;
}

TEST(RequestSigner, ReusesTheReceiptSignatureOfTheSameAmountOnly) {
  auto key = parse_session_key(kRfc8032Seed);
  ASSERT_TRUE(key);
  const Hash32 public_key = key->public_key();
  const Deployment deployment{8453, filled(0x11)};
  const Address sub = filled(0x22);
  const RequestSigner signer(std::move(*key), deployment, sub);
  const std::string body(4096, 'x');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const Wei receipt((t + i) % 3 == 0 ? 10 : 11 + i % 2);
        RequestToSign request{"POST", "/v1/chat/completions", bytes_of(body), receipt, 1700000000};
        SignedRequest signed_request = signer.sign(request);
        std::string message = request_message(deployment, sub, "POST", "/v1/chat/completions", 1700000000,
                                              signed_request.nonce, receipt, bytes_of(body));
        if (!nettle_verifies(public_key, message, signed_request.signature) ||
            !nettle_verifies(public_key, receipt_message(deployment, sub, receipt), signed_request.receipt_signature) ||
            signed_request.receipt != receipt)
          ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RequestSigner, AReceiptKeptAheadIsTheOneTheNextRequestCarries) {
  auto key = parse_session_key(kRfc8032Seed);
  ASSERT_TRUE(key);
  const Hash32 public_key = key->public_key();
  const Deployment deployment{8453, filled(0x11)};
  const Address sub = filled(0x22);
  const RequestSigner signer(std::move(*key), deployment, sub);
  EXPECT_FALSE(signer.kept_receipt());
  signer.keep_receipt_signature(Wei(42));
  EXPECT_EQ(signer.kept_receipt(), Wei(42));

  const SignedRequest kept = signer.sign({"POST", "/v1/receipts", {}, Wei(42), 1700000000});
  EXPECT_TRUE(nettle_verifies(public_key, receipt_message(deployment, sub, Wei(42)), kept.receipt_signature));
  const SignedRequest next = signer.sign({"POST", "/v1/receipts", {}, Wei(43), 1700000000});
  EXPECT_TRUE(nettle_verifies(public_key, receipt_message(deployment, sub, Wei(43)), next.receipt_signature));
  EXPECT_EQ(signer.kept_receipt(), Wei(43));
}

TEST(SignedHeaders, SixInOrderWithTheSignedValues) {
  SignedRequest s{
      Wei(U128{1} << 64), "00112233445566778899aabbccddeeff", std::string(128, 'b'), std::string(128, 'c'), 99,
      filled(0x0f)};
  auto headers = signed_headers(s);
  const std::pair<const char*, std::string> expected[] = {
      {"x-talvo-sub-account", "0x0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"},
      {"x-talvo-timestamp", "99"},
      {"x-talvo-nonce", "00112233445566778899aabbccddeeff"},
      {"x-talvo-receipt", "18446744073709551616"},
      {"x-talvo-receipt-signature", std::string(128, 'b')},
      {"x-talvo-signature", std::string(128, 'c')},
  };
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].first, expected[i].first);
    EXPECT_EQ(headers[i].second, expected[i].second);
  }
}

}  // namespace
}  // namespace talvo::protocol
