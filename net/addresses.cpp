/*
 * Classifies, formats and maps IPv4 addresses held in network order, and fills the block that
 * carries one. No state is kept: each result comes from the arguments alone. Octet picks the bytes
 * by position, and MapPeerAddress applies the private-range test to the peer's address and to the
 * join address.
 */
#include "net/addresses.h"

#include <cstdio>
#include <cstring>

namespace net {

bool IsPrivateAddress(uint32_t address) {
  const uint8_t a = Octet(address, 0), b = Octet(address, 1);
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

std::string FormatIPv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", Octet(address, 0), Octet(address, 1), Octet(address, 2),
                Octet(address, 3));
  return text;
}

std::string FormatSockAddr(uint32_t address, uint16_t port) {
  // The low byte in memory order is the port's high one: 3074 (0x0C02) arrives as 0x020C and is
  // swapped back.
  const unsigned host_port = unsigned(uint8_t(port)) << 8 | uint8_t(port >> 8);
  return FormatIPv4(address) + ":" + std::to_string(host_port);
}

void BuildAddressBlock(uint32_t address, uint8_t out[kAddressBlockSize]) {
  std::memset(out, 0, kAddressBlockSize);
  std::memcpy(out, &address, 4);
  const uint8_t ethernet[6] = {0x00, 0x50, 0xF2, Octet(address, 1), Octet(address, 2), Octet(address, 3)};
  std::memcpy(out + kEthernetOffset, ethernet, sizeof ethernet);
}

std::string TrimJoinText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Blank text ends here, as substr would throw on npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

uint32_t MapPeerAddress(uint32_t address, const AddressContext& context) {
  if (address == context.own || !IsPrivateAddress(address) || context.loopback_instance) return address;
  // An unknown mask of 0 would match every address, so it skips the subnet test.
  if (context.own_mask != 0 && (address & context.own_mask) == (context.own & context.own_mask)) return address;
  if (context.join != 0 && !IsPrivateAddress(context.join)) return context.join;
  if (context.last_public_peer != 0) return context.last_public_peer;
  return address;
}

}  // namespace net
