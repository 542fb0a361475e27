// The address rules of XNet: private ranges, the own address block, the
// join text, and which address a peer's block maps onto.
#include <gtest/gtest.h>

#include <cstring>

#include "net/addresses.h"

namespace {

using net::MakeAddress;

// The cases sit on both sides of each range's edge: 172.16 and 172.31 are in while 172.15 and
// 172.32 are out, and 169.254 is in while 169.253 is out.
TEST(Addresses, PrivateRanges) {
  struct Case {
    uint32_t address;
    bool is_private;
  } cases[] = {
      {MakeAddress(10, 1, 2, 3), true},       {MakeAddress(127, 0, 0, 3), true},
      {MakeAddress(172, 16, 0, 1), true},     {MakeAddress(172, 31, 255, 1), true},
      {MakeAddress(172, 15, 0, 1), false},    {MakeAddress(172, 32, 0, 1), false},
      {MakeAddress(192, 168, 5, 7), true},    {MakeAddress(192, 169, 5, 7), false},
      {MakeAddress(169, 254, 1, 1), true},    {MakeAddress(169, 253, 1, 1), false},
      {MakeAddress(8, 8, 8, 8), false},       {MakeAddress(203, 0, 113, 9), false},
  };
  for (const Case& c : cases) EXPECT_EQ(net::IsPrivateAddress(c.address), c.is_private) << net::FormatIPv4(c.address);
}

TEST(Addresses, FormatsInMemoryOrder) {
  EXPECT_EQ(net::FormatIPv4(MakeAddress(192, 168, 1, 20)), "192.168.1.20");
  // The port is passed as it lies in a socket address: the network order bytes 23 28, read as a
  // little-endian word, give 0x2823.
  EXPECT_EQ(net::FormatSockAddr(MakeAddress(127, 0, 0, 2), 0x2823), "127.0.0.2:9000");  // 9000 = 0x2328
  EXPECT_EQ(net::FormatSockAddr(0, 0), "0.0.0.0:0");
}

TEST(Addresses, OwnBlockCarriesTheEthernetAddress) {
  struct Case {
    uint32_t address;
    uint8_t ethernet[6];
  } cases[] = {
      {MakeAddress(127, 0, 0, 3), {0x00, 0x50, 0xF2, 0x00, 0x00, 0x03}},
      {MakeAddress(192, 168, 1, 20), {0x00, 0x50, 0xF2, 0xA8, 0x01, 0x14}},
  };
  for (const Case& c : cases) {
    uint8_t block[net::kAddressBlockSize];
    // The block starts as 0xCC so that a byte BuildAddressBlock leaves unwritten fails the
    // comparison with the zeroed expectation.
    std::memset(block, 0xCC, sizeof block);
    net::BuildAddressBlock(c.address, block);
    uint8_t expected[net::kAddressBlockSize] = {};
    std::memcpy(expected, &c.address, 4);
    // The block holds the address in bytes 0 to 3 and the Ethernet address in 10 to 15, whose last
    // three bytes repeat those of the IP address: 168.1.20 becomes A8 01 14.
    std::memcpy(expected + 10, c.ethernet, 6);
    EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0) << net::FormatIPv4(c.address);
  }
}

TEST(Addresses, JoinTextLosesSpacesAndTabsOnly) {
  EXPECT_EQ(net::TrimJoinText("  \t203.0.113.9 \t"), "203.0.113.9");
  EXPECT_EQ(net::TrimJoinText(" \t "), "");
  // Line ends are not trimmed, even at the edges.
  EXPECT_EQ(net::TrimJoinText("\nhost\r"), "\nhost\r");
}

TEST(Addresses, PeerBlocksMapOntoReachableAddresses) {
  const uint32_t lan_peer = MakeAddress(192, 168, 5, 7);
  const uint32_t same_lan = MakeAddress(192, 168, 1, 33);
  const uint32_t join = MakeAddress(203, 0, 113, 9);
  const uint32_t heard = MakeAddress(198, 51, 100, 4);
  const uint32_t own = MakeAddress(192, 168, 1, 20);
  const uint32_t mask = MakeAddress(255, 255, 255, 0);
  struct Case {
    const char* name;
    uint32_t address;
    // Filled by position: own address, own mask, loopback instance, join address, last public
    // peer. Reordering the struct's fields would change what these cases test.
    net::AddressContext context;
    uint32_t expected;
  } cases[] = {
      {"join wins", lan_peer, {own, mask, false, join, heard}, join},
      {"last public peer without join", lan_peer, {own, mask, false, 0, heard}, heard},
      {"private join is no replacement", lan_peer, {own, mask, false, MakeAddress(10, 0, 0, 1), heard}, heard},
      {"neither: kept", lan_peer, {own, mask, false, 0, 0}, lan_peer},
      {"own subnet kept though join is set", same_lan, {own, mask, false, join, heard}, same_lan},
      {"unknown mask: replaced", same_lan, {own, 0, false, join, heard}, join},
      {"public kept", heard, {own, mask, false, join, 0}, heard},
      {"own address kept", own, {own, mask, false, join, heard}, own},
      {"loopback instance keeps everything", MakeAddress(127, 0, 0, 2),
       {MakeAddress(127, 0, 0, 1), 0, true, join, heard}, MakeAddress(127, 0, 0, 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(net::MapPeerAddress(c.address, c.context), c.expected) << c.name;
}

}  // namespace
