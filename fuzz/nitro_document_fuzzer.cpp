// verify_nitro_document on arbitrary bytes: once against the built-in root, and once more against
// the document's own first cabundle entry, nonce and timestamp, so that certificate parsing, the
// chain check and the signature check are reached as well.
#include <talvo/cbor/decode.h>
#include <talvo/protocol/nitro.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace {

using namespace talvo::protocol;

constexpr std::int64_t kNowMs = 1'725'719'859'545;
constexpr std::uint64_t kTimestampMask = 0x7ffffffffffULL;  // 2^43 - 1 ms: nanoseconds of it still fit in 64 bits

// The payload of a COSE_Sign1-shaped input, whatever else is wrong with it.
std::optional<AttestationPayload> payload_of(std::span<const std::uint8_t> document) {
  auto outer = talvo::cbor::decode(document);
  if (!outer) return std::nullopt;
  const talvo::cbor::Value& item = outer->is_tag() ? outer->tagged() : *outer;
  if (!item.is_array() || item.items().size() != 4 || !item.items()[2].is_bytes()) return std::nullopt;
  auto payload = parse_attestation_payload(item.items()[2].bytes());
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> document(data, size);
  const Bytes nonce(32, 0x01);
  NitroExpectations expected{kNitroRootCertificate,
                             {},
                             nonce,
                             std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)),
                             Duration{kNitroMaxAgeSeconds, 0}};
  auto result = verify_nitro_document(document, expected);
  if (!result) (void)result.error().display();

  if (auto payload = payload_of(document)) {
    expected.trusted_root = payload->cabundle.front();
    if (payload->nonce) expected.nonce = *payload->nonce;
    expected.now = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(payload->timestamp & kTimestampMask)));
    auto again = verify_nitro_document(document, expected);
    if (!again) (void)again.error().debug();
  }
  return 0;
}
