/*
 * Builds the daemon's side of the protocol for tests. A signer gets a key made from a fixed seed
 * and the sub-account derived from its master and public key, and the simulator options accept
 * exactly that signer. Requests are POSTs signed by protocol::sign_request and carried as HttpCall
 * values that call or call_async can send.
 */
#include <talvo/gateway_sim_testing/signed_call.h>
#include <talvo/protocol/signing.h>
#include <talvo/protocol/sub_account.h>

#include <fmt/format.h>

#include <chrono>

namespace talvo::gateway_sim_testing {

namespace {

protocol::Address filled_address(std::uint8_t byte) {
  protocol::Address address{};
  address.fill(byte);
  return address;
}

}  // namespace

TestSigner test_signer() {
  protocol::Hash32 seed{};
  // The seed bytes count up from 1, so every run gets the same key and sub-account.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  TestSigner signer{protocol::SessionKey::from_seed(seed), {84532, filled_address(0x11)}, filled_address(0x22), {}};
  // The sub-account is derived here rather than given, so it always matches the master and key
  // above.
  signer.sub_account = protocol::derive_sub_account(signer.master, signer.key.public_key());
  return signer;
}

gateway_sim::SimulatorOptions test_options(const TestSigner& signer) {
  gateway_sim::SimulatorOptions options;
  options.deployment = signer.deployment;
  options.sub_account = signer.sub_account;
  options.session_public_key = signer.key.public_key();
  options.models = gateway_sim::default_models();
  return options;
}

std::uint64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

HttpCall signed_call(const TestSigner& signer, std::string path, std::string body, const SignedCallOptions& options) {
  protocol::RequestToSign to_sign{"POST",
                                  path,
                                  {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                                  options.receipt,
                                  options.timestamp.value_or(unix_now())};
  // Signing happens before body and path are moved into the call below, while to_sign still views
  // body's bytes.
  auto signed_request = protocol::sign_request(signer.key, signer.deployment, signer.sub_account, to_sign);
  HttpCall call{"POST", std::move(path), {}, std::move(body)};
  call.headers.push_back({"content-type", "application/json"});
  call.headers.push_back({"accept", options.stream ? "text/event-stream" : "application/json"});
  for (auto& [name, value] : protocol::signed_headers(signed_request))
    call.headers.push_back({std::string(name), value});
  if (options.rate) call.headers.push_back({"x-talvo-usd-per-eth-micros", options.rate->to_string()});
  return call;
}

std::string chat_body(std::string_view prompt, std::string_view extra_members) {
  // The prompt is placed between the quotes as it is, and extra_members follows a comma. For
  // example, chat_body("x", "\"max_tokens\":-1") ends in "content":"x"}],"max_tokens":-1}.
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]{}{}}})",
                     gateway_sim::kDefaultModel, prompt, extra_members.empty() ? "" : ",", extra_members);
}

HttpCall receipt_call(const TestSigner& signer, protocol::Wei receipt) {
  // A receipt carries no rate header and is never streamed; its timestamp is taken when the call
  // is built.
  return signed_call(signer, "/v1/receipts", "{}", {receipt, std::nullopt, false, std::nullopt});
}

}  // namespace talvo::gateway_sim_testing
