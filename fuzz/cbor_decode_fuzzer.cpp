// The CBOR decoder on arbitrary bytes. Whatever decodes must encode, decode back to an equal
// value, and encode to the same bytes again (the encoder's form is a fixed point).
#include <talvo/cbor/decode.h>
#include <talvo/cbor/encode.h>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = talvo::cbor::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    (void)decoded.error().message();
    return 0;
  }
  auto encoded = talvo::cbor::encode(*decoded);
  auto again = talvo::cbor::decode(encoded);
  if (!again || !(*again == *decoded)) __builtin_trap();
  if (talvo::cbor::encode(*again) != encoded) __builtin_trap();
  return 0;
}
