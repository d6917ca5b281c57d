/*
 * Pins the exact text of session_key_summary: the key, the master owner and the sub-account, then
 * a funding command that names a vault and an RPC endpoint. With no configuration the vault is a
 * placeholder and the mainnet endpoint is used. With a configuration, the vault comes from the
 * deployment and the endpoint is chosen by the deployment's chain id.
 */
#include "main/keys.h"

#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

namespace protocol = talvo::protocol;

TEST(Summary, SevenLinesWithTheVaultAndEndpointOfTheChain) {
  const std::string key = "0x" + std::string(64, '0');
  const std::string sub = "0x3f17f1962b36e491b30a40b2405849e597ba5fb5";
  // Builds the expected seven lines for a given vault text and RPC text, the only two pieces that
  // vary between cases.
  auto lines = [&](std::string vault, std::string rpc) {
    return "Session key (bytes32): " + key +
           "\nMaster owner:          0x0000000000000000000000000000000000000000\n"
           "Sub-account:           " +
           sub +
           "\n\n"
           "Fund and spawn it from the master wallet, for example with Foundry (1 day, 0.002 ETH):\n"
           "  cast send " +
           vault + " \"depositAndSpawn(bytes32,uint256)\" " + key +
           " 86400 \\\n"
           "    --value 0.002ether --rpc-url " +
           rpc + " --account <master keystore>\n";
  };
  // A null configuration gives the "<vault>" placeholder and the mainnet endpoint.
  EXPECT_EQ(*session_key_summary(key, protocol::Address{}, nullptr), lines("<vault>", "https://mainnet.base.org"));
  Config config;
  // Writing 0x11 into every byte of the address gives the hex text on the next line.
  config.deployment.vault.fill(0x11);
  const std::string vault = "0x1111111111111111111111111111111111111111";
  // The kMainnet and kTestnet ids each get their own endpoint. Any other id, such as 1, gets the
  // "<rpc url>" placeholder, while the vault still comes from the configuration.
  for (auto [chain, rpc] : {std::pair<std::uint64_t, std::string>{kMainnet.id, "https://mainnet.base.org"},
                            {kTestnet.id, "https://sepolia.base.org"},
                            {1, "<rpc url>"}}) {
    config.deployment.chain_id = chain;
    EXPECT_EQ(*session_key_summary(key, protocol::Address{}, &config), lines(vault, rpc)) << chain;
  }
}

}  // namespace
}  // namespace talvo::clientd
