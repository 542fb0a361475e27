#pragma once
// IPv4 addresses as XNet sees them: always in network byte order as stored
// in memory (the first octet in the lowest byte), the 36-byte address block
// the game exchanges between consoles, and which address a peer's block is
// mapped onto.
#include <cstdint>
#include <string>

namespace net {

constexpr uint32_t kAddressBlockSize = 36;
constexpr uint32_t kEthernetOffset = 10;

// a.b.c.d as stored in memory.
constexpr uint32_t MakeAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
constexpr uint8_t Octet(uint32_t address, int i) { return uint8_t(address >> (8 * i)); }

// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16.
bool IsPrivateAddress(uint32_t address);

// "a.b.c.d"; FormatSockAddr adds ":port" (the port in network order).
std::string FormatIPv4(uint32_t address);
std::string FormatSockAddr(uint32_t address, uint16_t port);

// The block of an address this copy builds: the address at 0, the Ethernet
// address 00-50-F2-b-c-d at 10, every other byte zero.
void BuildAddressBlock(uint32_t address, uint8_t out[kAddressBlockSize]);

// The text of a `join_ip` setting without its spaces and tabs at both ends.
std::string TrimJoinText(const std::string& text);

// What XNetXnAddrToInAddr gives the game for the address in another
// player's block.
struct AddressContext {
  uint32_t own = 0;
  uint32_t own_mask = 0;  // the own interface's net mask, 0 when unknown
  bool loopback_instance = false;
  uint32_t join = 0;              // resolved join_ip, 0 when none
  uint32_t last_public_peer = 0;  // 0 when none
};
// A private address of another network stands for a peer behind a router:
// it is replaced by the join address (when public) or else by the last public
// peer. A private address inside the own subnet is reachable as it is and is
// kept, so that PCs on one LAN still find each other when join_ip is set.
uint32_t MapPeerAddress(uint32_t address, const AddressContext& context);

}  // namespace net
