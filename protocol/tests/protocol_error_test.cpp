#include <talvo/protocol/error.h>

#include <gtest/gtest.h>

#include <string>

namespace talvo::protocol {
namespace {

TEST(ProtocolError, DisplayAndDebugForms) {
  struct Case {
    ProtocolError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ProtocolError::missing_header("x-talvo-charge-wei"), "missing header x-talvo-charge-wei",
       "MissingHeader(\"x-talvo-charge-wei\")"},
      {ProtocolError::malformed_header("x-talvo-nonce"), "malformed header x-talvo-nonce",
       "MalformedHeader(\"x-talvo-nonce\")"},
      {ProtocolError::malformed_hex("session key"), "malformed hex: session key", "MalformedHex(\"session key\")"},
      {ProtocolError::invalid_public_key(), "invalid Ed25519 public key", "InvalidPublicKey"},
      {ProtocolError::invalid_signature(), "signature does not verify", "InvalidSignature"},
      {ProtocolError::malformed_amount("1\"2\\3"), "malformed amount: 1\"2\\3", "MalformedAmount(\"1\\\"2\\\\3\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The debug form stays one line of valid UTF-8 whatever the payload holds.
  EXPECT_EQ(ProtocolError::malformed_amount(std::string("a\0b\x85", 4)).debug(), "MalformedAmount(\"a\\0b\\u{fffd}\")");
}

}  // namespace
}  // namespace talvo::protocol
