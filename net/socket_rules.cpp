#include "net/socket_rules.h"

#include <algorithm>
#include <cstring>

namespace net {

namespace {

constexpr uint32_t kSolSocket = 0xFFFF;
constexpr uint32_t kIpProtoTcp = 6;

struct OptionRule {
  uint32_t level;
  uint32_t option;
  uint32_t size;
};

// Options a system-link game uses; anything else would change the host
// socket in ways the emulation does not track (its blocking mode, its
// exclusivity, its error reports).
constexpr OptionRule kOptions[] = {
    {kSolSocket, 0x0004, 4},  // SO_REUSEADDR
    {kSolSocket, 0x0008, 4},  // SO_KEEPALIVE
    {kSolSocket, 0x0020, 4},  // SO_BROADCAST
    {kSolSocket, 0x0080, 4},  // SO_LINGER (two u16)
    {kSolSocket, 0xFF7F, 4},  // SO_DONTLINGER
    {kSolSocket, 0x1001, 4},  // SO_SNDBUF
    {kSolSocket, 0x1002, 4},  // SO_RCVBUF
    {kSolSocket, 0x1007, 4},  // SO_ERROR (read only on the host)
    {kSolSocket, 0x1008, 4},  // SO_TYPE (read only on the host)
    {kIpProtoTcp, 0x0001, 4}, // TCP_NODELAY
};

}  // namespace

uint32_t SocketOptionSize(uint32_t level, uint32_t option) {
  for (const OptionRule& rule : kOptions)
    if (rule.level == level && rule.option == option) return rule.size;
  return 0;
}

uint32_t CheckSetOptionLength(uint32_t level, uint32_t option, uint32_t length) {
  const uint32_t size = SocketOptionSize(level, option);
  if (size == 0) return kWsaNoProtocolOption;
  if (length < size) return kWsaEfault;
  if (length > size) return kWsaEinval;
  return 0;
}

uint32_t CheckGetOptionLength(uint32_t level, uint32_t option, uint32_t length) {
  const uint32_t size = SocketOptionSize(level, option);
  if (size == 0) return kWsaNoProtocolOption;
  return length < size ? kWsaEfault : 0;
}

bool IoctlAllowed(uint32_t command) { return command == kFionread; }

uint32_t CheckAddressIn(bool present, uint32_t length) {
  return present && length >= kSockAddrSize ? 0 : kWsaEfault;
}

uint32_t CheckAddressOut(bool present, bool length_present, uint32_t length) {
  if (!present) return 0;
  return length_present && length >= kSockAddrSize ? 0 : kWsaEfault;
}

uint32_t ScatterDatagram(const uint8_t* data, uint32_t size, const ScatterBuffer* buffers, size_t count) {
  uint32_t delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t n = std::min(buffers[i].length, size - delivered);
    if (n == 0) break;
    std::memcpy(buffers[i].data, data + delivered, n);
    delivered += n;
  }
  return delivered;
}

}  // namespace net
