#include <talvo/protocol/keccak.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::protocol {
namespace {

std::string keccak_hex(const std::string& text) {
  return hex_lower(keccak256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(Keccak256, KnownDigests) {
  EXPECT_EQ(keccak_hex(""), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(keccak_hex("abc"), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Ethereum's function selector source: keccak256("transfer(address,uint256)") starts a9059cbb.
  EXPECT_EQ(keccak_hex("transfer(address,uint256)").substr(0, 8), "a9059cbb");
}

TEST(Keccak256, BlockBoundaries) {
  // 135, 136 and 137 bytes straddle the 136-byte rate: the padding lands in the same block, fills
  // a block of its own, and follows a full block.
  EXPECT_EQ(keccak_hex(std::string(135, 'a')), "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446");
  EXPECT_EQ(keccak_hex(std::string(136, 'a')), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e");
  EXPECT_EQ(keccak_hex(std::string(137, 'a')), "d869f639c7046b4929fc92a4d988a8b22c55fbadb802c0c66ebcd484f1915f39");
}

}  // namespace
}  // namespace talvo::protocol
