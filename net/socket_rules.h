#pragma once
// The guest-facing rules of the socket layer that need no host socket: which
// option and ioctl commands reach the host and with how many bytes, the
// checks of guest address buffers, and how a received datagram is scattered
// into the game's buffers.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace net {

// WinSock error codes the guest sees.
constexpr uint32_t kWsaEfault = 10014;
constexpr uint32_t kWsaEinval = 10022;
constexpr uint32_t kWsaWouldBlock = 10035;
constexpr uint32_t kWsaNotSocket = 10038;
constexpr uint32_t kWsaNoProtocolOption = 10042;
constexpr uint32_t kWsaSocketTypeNotSupported = 10044;
constexpr uint32_t kWsaAddressFamilyNotSupported = 10047;
constexpr uint32_t kWsaConnectionReset = 10054;
constexpr uint32_t kWsaShutdown = 10058;
constexpr uint32_t kWsaTimedOut = 10060;
constexpr uint32_t kWsaIoIncomplete = 996;
constexpr uint32_t kWsaIoPending = 997;
constexpr uint32_t kWsaOperationAborted = 995;

constexpr uint32_t kSockAddrSize = 16;
constexpr uint32_t kFionbio = 0x8004667E;
constexpr uint32_t kFionread = 0x4004667F;

// An option the game may set or read: its value's exact size in bytes, 0 when
// the option is not on the allow-list.
uint32_t SocketOptionSize(uint32_t level, uint32_t option);
// setsockopt's value length check: 0, or the error for the game.
uint32_t CheckSetOptionLength(uint32_t level, uint32_t option, uint32_t length);
// getsockopt: the guest's buffer must hold the value.
uint32_t CheckGetOptionLength(uint32_t level, uint32_t option, uint32_t length);
// ioctlsocket commands other than set-non-blocking that go to the host.
bool IoctlAllowed(uint32_t command);

// An address a call reads (bind, connect, sendto): present and at least 16 bytes.
uint32_t CheckAddressIn(bool present, uint32_t length);
// An address a call writes (recvfrom, accept, getsockname): no address is
// fine; an address needs a length word that holds at least 16.
uint32_t CheckAddressOut(bool present, bool length_present, uint32_t length);

struct ScatterBuffer {
  uint8_t* data;
  uint32_t length;
};
// Copies the datagram into the buffers in order, each taking what it holds,
// stopping at the first buffer that gets nothing; returns the bytes delivered.
uint32_t ScatterDatagram(const uint8_t* data, uint32_t size, const ScatterBuffer* buffers, size_t count);

// A log line that guest data can repeat: written only for the first `limit`
// attempts.
class LogLimit {
 public:
  explicit constexpr LogLimit(uint32_t limit) : limit_(limit) {}
  bool Allow() { return attempts_.fetch_add(1) < limit_; }

 private:
  const uint32_t limit_;
  std::atomic<uint32_t> attempts_{0};
};

}  // namespace net
