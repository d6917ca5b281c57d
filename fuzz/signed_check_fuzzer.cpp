// The simulator's check of signed requests: a request signed over the fuzzer's body passes, and
// the same request with any one byte of a signed header or of the body changed is refused.
#include "signed_check.h"

#include <talvo/protocol/session_key.h>
#include <talvo/protocol/signing.h>
#include <talvo/protocol/sub_account.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace talvo;
using namespace talvo::gateway_sim;

constexpr std::uint64_t kNow = 1'750'000'000;
constexpr std::size_t kHeaderBytes = 4;  // field, xor mask, two bytes of position

const protocol::SessionKey& key() {
  static const protocol::SessionKey key = protocol::SessionKey::from_seed(protocol::Hash32{7});
  return key;
}

AcceptedSigner signer() {
  protocol::Address master{};
  master.fill(0x22);
  protocol::Address vault{};
  vault.fill(0x11);
  return {{84532, vault}, protocol::derive_sub_account(master, key().public_key()), key().public_key()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  static const AcceptedSigner accepted = signer();
  std::string body(reinterpret_cast<const char*>(data + kHeaderBytes), size - kHeaderBytes);
  protocol::RequestToSign to_sign{"POST",
                                  "/v1/chat/completions",
                                  {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                                  protocol::Wei(body.size()),
                                  kNow};
  auto signed_request = protocol::sign_request(key(), accepted.deployment, accepted.sub_account, to_sign);
  http::Fields fields;
  for (auto& [name, value] : protocol::signed_headers(signed_request)) fields.push_back({std::string(name), value});

  // One byte of one signed header, or of the body, changed (field 6); field 7 changes nothing.
  std::size_t field = data[0] % 8;
  std::uint8_t mask = data[1];
  std::size_t position = std::size_t{data[2]} << 8 | data[3];
  std::string* target = field < 6 ? &fields[field].value : field == 6 ? &body : nullptr;
  bool changed = target && !target->empty() && mask != 0;
  if (changed) (*target)[position % target->size()] ^= static_cast<char>(mask);

  auto checked = check_signed_request({"POST", "/v1/chat/completions", fields, body}, accepted, kNow, 300);
  if (checked.has_value() == changed) std::abort();
  if (checked && checked->receipt != protocol::Wei(body.size())) std::abort();
  return 0;
}
