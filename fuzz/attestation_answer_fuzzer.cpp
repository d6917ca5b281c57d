// The gateway's attestation answer on arbitrary bytes: read as the check reads it, then handed to
// both acceptances, the quote text's decoder and the summary, which read its members.
#include "config/config.h"
#include "tee/attestation_answer.h"
#include "tee/nitro_acceptance.h"
#include "tee/summary.h"
#include "tee/tdx_acceptance.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace talvo::clientd;

const Config& fuzz_config() {
  static const Config config = [] {
    Config c;
    c.gateway_url = "https://api.gateway.example";
    c.deployment.chain_id = 8453;
    c.deployment.vault.fill(0x11);
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = parse_attestation_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  const talvo::protocol::Hash32 nonce{};
  const std::chrono::system_clock::time_point now{std::chrono::milliseconds(1'725'719'859'545)};
  (void)verify_nitro_attestation(*answer, nonce, fuzz_config(), now);
  const VerifiedTdQuote verified{};
  (void)accept_tdx_attestation(*answer, verified, nonce, fuzz_config());
  if (answer->is_object() && answer->contains("quote") && (*answer)["quote"].is_string())
    (void)decode_quote_hex((*answer)["quote"].get<std::string>());
  (void)attestation_summary(Attestation::other(*answer))->dump();
  return 0;
}
