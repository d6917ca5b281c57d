// The COSE pieces of the Nitro document check: the signed bytes and the signature conversion
// from COSE's raw r ‖ s to the DER form that OpenSSL verifies.
#include <talvo/cbor/encode.h>
#include <talvo/protocol/nitro.h>

namespace talvo::protocol {
namespace {

constexpr std::string_view kSignature1 = "Signature1";
constexpr std::size_t kMaxRawSignature = 132;  // two 66-byte halves, P-521's size
constexpr std::uint8_t kDerInteger = 0x02;
constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerLongLength = 0x81;
constexpr std::size_t kDerShortLengthLimit = 128;

void put_der_length(Bytes& out, std::size_t length) {
  if (length >= kDerShortLengthLimit) out.push_back(kDerLongLength);
  out.push_back(static_cast<std::uint8_t>(length));
}

}  // namespace

Bytes cose_sig_structure(std::span<const std::uint8_t> protected_header, std::span<const std::uint8_t> payload) {
  cbor::Encoder encoder;
  encoder.array(4).text(kSignature1).bytes(protected_header).bytes({}).bytes(payload);
  return encoder.take();
}

Bytes der_integer(std::span<const std::uint8_t> value) {
  std::size_t start = 0;
  while (start + 1 < value.size() && value[start] == 0) ++start;
  auto kept = value.subspan(start);
  const bool pad = kept.empty() || (kept[0] & 0x80) != 0;
  Bytes out;
  out.push_back(kDerInteger);
  put_der_length(out, kept.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

std::optional<Bytes> ecdsa_raw_to_der(std::span<const std::uint8_t> raw) {
  if (raw.size() % 2 != 0 || raw.size() < 2 || raw.size() > kMaxRawSignature) return std::nullopt;
  const std::size_t half = raw.size() / 2;
  Bytes r = der_integer(raw.first(half));
  Bytes s = der_integer(raw.subspan(half));
  Bytes out;
  out.push_back(kDerSequence);
  put_der_length(out, r.size() + s.size());
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace talvo::protocol
