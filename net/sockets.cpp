// The socket table, the thread's error word, and the datagram paths shared
// by the plain and the overlapped receive and send calls.
#include "net/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "net/addresses.h"
#include "net/socket_rules.h"
#include "net/xnet.h"

namespace net {

namespace {

// The largest UDP payload over IPv4 is 65507 bytes, so any datagram fits whole and the host has no
// reason to fail a receive for a short buffer. Cutting it to the game's size is left to
// ScatterDatagram.
constexpr uint32_t kReceiveBufferSize = 65536;
// One host send's bytes at most: the host's int count.
constexpr uint32_t kMaxSendStep = 1u << 30;
// Handles run 256, 260, 264 and so on. The counter only moves forward and EraseSocketLocked gives
// nothing back to it, so a handle just closed is not handed out again for the next socket.
constexpr uint32_t kFirstHandle = 256;
constexpr uint32_t kHandleStep = 4;
#ifndef SIO_UDP_CONNRESET
constexpr DWORD SIO_UDP_CONNRESET = 0x9800000C;
#endif

std::unordered_map<uint32_t, XNetSocket> g_sockets;  // XNetSockets, under XNetMutex
uint32_t g_next_handle = kFirstHandle;

thread_local uint32_t t_error = 0;
// One buffer per thread, allocated at that thread's first datagram receive, so filling it needs no
// lock of its own.
thread_local std::unique_ptr<uint8_t[]> t_receive_buffer;

LogLimit g_recv_log{20};
LogLimit g_cut_log{10};
LogLimit g_send_log{20};

// Address and port are already in network order, as the guest's socket address and the peer table
// hold them. They are stored as they are; an htons here would swap the port twice.
int SendTo(SOCKET host, const uint8_t* data, int length, uint32_t address, uint16_t port) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = address;
  return ::sendto(host, reinterpret_cast<const char*>(data), length, 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to);
}

}  // namespace

uint32_t LastError() { return t_error; }
void SetLastError(uint32_t error) { t_error = error; }
uint32_t MapError(uint32_t error) { return error == kWsaConnectionReset ? kWsaWouldBlock : error; }

// A length of 0 passes before the address is looked at, so an empty buffer with a null pointer
// does not fail a call.
bool GuestRangeOk(uint32_t address, uint32_t length) {
  return length == 0 || kernel::IsGuestRangeValid(address, length);
}

bool StoreOptional(uint32_t address, uint32_t value) {
  return address == 0 || kernel::StoreGuestWord(address, value);
}

namespace {
std::atomic<uint32_t> g_memory_gone{0};
}  // namespace

uint32_t MemoryGoneCount() { return g_memory_gone.load(); }

void NoteMemoryGone(const char* call, uint32_t handle) {
  const uint32_t n = g_memory_gone.fetch_add(1) + 1;
  // Finds the first power of ten not below n: n = 7 gives 10 and stays silent, n = 100 gives 100
  // and is logged. The bound stops the growth at 1000000000, since one more multiplication would
  // overflow 32 bits.
  uint32_t power = 1;
  while (power < n && power <= 100000000) power *= 10;
  if (power == n)
    Log(LogWarning, "xnet: %s %X found the game's memory gone (10014); %u such calls so far", call, handle, n);
}

uint32_t RegisterSocket(uint64_t host, bool datagram) {
  // The mode is set before the handle enters the table, so no other call can reach a host socket
  // that still blocks. ReceiveStream relies on this, as it holds the guest memory lock during the
  // host call.
  u_long on = 1;
  ::ioctlsocket(SOCKET(host), FIONBIO, &on);
  if (datagram) {
    // Without this, Windows answers a datagram sent to a closed port by failing a later receive on
    // the same socket with 10054, even though other peers still send to it.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(SOCKET(host), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  std::lock_guard<std::mutex> lock(XNetMutex());
  const uint32_t handle = g_next_handle;
  g_next_handle += kHandleStep;
  g_sockets[handle] = XNetSocket{host, uint8_t(datagram ? 1 : 0), 0, 0};
  return handle;
}

bool FindSocketLocked(uint32_t handle, XNetSocket& out) {
  const auto at = g_sockets.find(handle);
  if (at == g_sockets.end()) return false;
  out = at->second;
  return true;
}

// Returns a copy, so the caller can use it after the lock is released, but it does not follow
// later changes to the table. For an unknown handle the defaults remain, with host equal to
// INVALID_SOCKET.
XNetSocket FindSocket(uint32_t handle) {
  std::lock_guard<std::mutex> lock(XNetMutex());
  XNetSocket socket;
  FindSocketLocked(handle, socket);
  return socket;
}

// Only the guest's wish is recorded; the host socket's own mode is not touched. An unknown handle
// is ignored.
void SetNonBlocking(uint32_t handle, bool non_blocking) {
  std::lock_guard<std::mutex> lock(XNetMutex());
  const auto at = g_sockets.find(handle);
  if (at != g_sockets.end()) at->second.non_blocking = non_blocking ? 1 : 0;
}

void SetSendShutdownLocked(uint32_t handle, SendShutdown state) {
  const auto at = g_sockets.find(handle);
  if (at != g_sockets.end()) at->second.send_shutdown = state;
}

void SetBoundPort(uint32_t handle, uint16_t port) {
  std::lock_guard<std::mutex> lock(XNetMutex());
  const auto at = g_sockets.find(handle);
  if (at != g_sockets.end()) at->second.bound_port = port;
}

// The host socket is not closed here: it passes to the caller, who has to close it. From then on
// the handle is not found by other calls.
uint64_t EraseSocketLocked(uint32_t handle) {
  const auto at = g_sockets.find(handle);
  if (at == g_sockets.end()) return INVALID_SOCKET;
  const uint64_t host = at->second.host;
  g_sockets.erase(at);
  return host;
}

std::vector<uint64_t> TakeAllSocketsLocked() {
  std::vector<uint64_t> hosts;
  for (const auto& [handle, socket] : g_sockets) hosts.push_back(socket.host);
  g_sockets.clear();
  return hosts;
}

void CloseHostSocket(uint64_t host) {
  // A host close that lingers waits for the peer: under Wine the server may
  // do that wait itself, holding up every call of the process, and on
  // Windows a non-blocking socket refuses it (10035) and stays open.
  linger value = {};
  // Where the option cannot be read, as on a datagram socket, the linger step is skipped and the
  // socket is simply closed.
  int length = sizeof value;
  if (::getsockopt(SOCKET(host), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&value), &length) == 0 &&
      value.l_onoff != 0 && value.l_linger != 0) {
    const linger graceful = {0, 0};
    ::setsockopt(SOCKET(host), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&graceful), sizeof graceful);
  }
  ::closesocket(SOCKET(host));
}

namespace {

// Works in three steps: the host's datagram goes into the thread's buffer, is scattered into guest
// memory under the memory lock, and its sender is then offered to the peer table. The detour
// through the buffer keeps the memory lock out of the host call.
int ReceiveDatagram(uint32_t handle, uint64_t host, const std::vector<GuestBuffer>& buffers, uint32_t from,
                    uint32_t from_length, uint32_t* error) {
  if (!t_receive_buffer) t_receive_buffer.reset(new uint8_t[kReceiveBufferSize]());
  sockaddr_in sender = {};
  int sender_length = sizeof sender;
  const int received = ::recvfrom(SOCKET(host), reinterpret_cast<char*>(t_receive_buffer.get()), kReceiveBufferSize,
                                  0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
  if (received < 0) {
    const uint32_t host_error = uint32_t(WSAGetLastError());
    *error = MapError(host_error);
    // Nothing waiting and a reset are normal for a game that polls; logging them would use up the
    // 20 lines meant for real failures.
    if (host_error != kWsaWouldBlock && host_error != kWsaConnectionReset && g_recv_log.Allow())
      Log(LogVerbose, "xnet: recv %X failed (%d)", handle, int(*error));
    return -1;
  }
  // The game may have freed its buffers while this thread waited: they are
  // checked and written in one step under the memory lock.
  uint32_t delivered = 0;
  bool present;
  {
    kernel::GuestMemoryGuard guard;
    // All or nothing: one bad range among the buffers, the sender address or its length word means
    // that none of them is written. The last two are optional, and 0 skips their check.
    present = std::all_of(buffers.begin(), buffers.end(),
                          [](const GuestBuffer& b) { return GuestRangeOk(b.address, b.length); }) &&
              (from == 0 || GuestRangeOk(from, kSockAddrSize)) && (from_length == 0 || GuestRangeOk(from_length, 4));
    if (present) {
      std::vector<ScatterBuffer> targets;
      targets.reserve(buffers.size());
      for (const GuestBuffer& b : buffers) targets.push_back({kernel::GuestBase + b.address, b.length});
      delivered = ScatterDatagram(t_receive_buffer.get(), uint32_t(received), targets.data(), targets.size());
      // The host's sockaddr_in goes over byte for byte, since the guest's address has the same 16
      // byte layout with port and address in network order.
      if (from != 0) std::memcpy(kernel::GuestBase + from, &sender, kSockAddrSize);
      if (from_length != 0) kernel::WriteGuest32(from_length, kSockAddrSize);
    }
  }
  if (!present) {
    NoteMemoryGone("recv", handle);
    *error = kWsaEfault;
    return -1;
  }
  // For example, 100 bytes received into buffers of 60 and 30 deliver 90, and the last 10 are
  // lost.
  if (delivered < uint32_t(received) && g_cut_log.Allow())
    Log(LogVerbose, "xnet: %d byte datagram cut to %d", received, int(delivered));

  const uint32_t address = sender.sin_addr.s_addr;
  // Only public senders are learnt. Loopback counts as private, so traffic between instances on
  // one machine does not enter the peer table here.
  if (address != XNetOwnAddress() && !IsPrivateAddress(address)) {
    XNetSocket socket;
    // The locked variant is required: the caller already holds XNetMutex, and FindSocket would try
    // to take it a second time. A socket that is unbound or no longer in the table gives port 0.
    const uint16_t bound = FindSocketLocked(handle, socket) ? socket.bound_port : 0;
    const PeerTable::Learnt learnt = Peers().Learn(address, sender.sin_port, bound, XNetOwnAddress(),
                                                   CachedJoinAddress());
    if (learnt.new_last_peer) Log(LogVerbose, "xnet: peer %s", FormatSockAddr(address, sender.sin_port).c_str());
  }
  return int(delivered);
}

// The host reads straight into the guest buffers, so nothing is taken from
// the stream that the game has no room for.
int ReceiveStream(uint32_t handle, uint64_t host, const std::vector<GuestBuffer>& buffers, uint32_t* error) {
  std::vector<WSABUF> pieces;
  pieces.reserve(buffers.size());
  for (const GuestBuffer& b : buffers)
    if (b.length != 0) pieces.push_back({b.length, reinterpret_cast<char*>(kernel::GuestBase + b.address)});
  // With no room in any buffer the host is not asked at all, so the stream's bytes stay where they
  // are.
  if (pieces.empty()) return 0;
  DWORD received = 0, flags = 0;
  int result = 0;
  uint32_t host_error = 0;
  bool present;
  {
    // The host socket never blocks: the memory lock is held only for the copy.
    kernel::GuestMemoryGuard guard;
    present = std::all_of(buffers.begin(), buffers.end(),
                          [](const GuestBuffer& b) { return GuestRangeOk(b.address, b.length); });
    if (present)
      result = ::WSARecv(SOCKET(host), pieces.data(), DWORD(pieces.size()), &received, &flags, nullptr, nullptr);
    // When the memory check failed, WSARecv did not run and result is still 0, so no stale host
    // error is picked up.
    if (result != 0) host_error = uint32_t(WSAGetLastError());  // before the unlock can touch it
  }
  if (!present) {
    NoteMemoryGone("recv", handle);
    *error = kWsaEfault;
    return -1;
  }
  if (result != 0) {
    // A reset is the peer's, not a datagram's echo: the game sees it as it is.
    *error = host_error;
    if (*error != kWsaWouldBlock && g_recv_log.Allow())
      Log(LogVerbose, "xnet: recv %X failed (%d)", handle, int(*error));
    return -1;
  }
  // A 0 from the host means that the peer has ended its side of the stream.
  return int(received);
}

}  // namespace

int Receive(uint32_t handle, const XNetSocket& socket, const std::vector<GuestBuffer>& buffers, uint32_t from,
            uint32_t from_length, uint32_t* error) {
  if (!socket.datagram) return ReceiveStream(handle, socket.host, buffers, error);
  return ReceiveDatagram(handle, socket.host, buffers, from, from_length, error);
}

int SendDatagram(uint32_t handle, uint64_t host, const uint8_t* data, int length, const uint8_t* to) {
  const SOCKET s = SOCKET(host);
  int result;
  if (!to) {
    result = ::send(s, reinterpret_cast<const char*>(data), length, 0);
  } else {
    sockaddr_in destination;
    // Copied into a local because the guest's pointer need not be aligned for a sockaddr_in.
    std::memcpy(&destination, to, sizeof destination);
    const uint32_t address = destination.sin_addr.s_addr;
    const uint16_t port = destination.sin_port;
    // INADDR_BROADCAST has all bits set and so reads the same in either byte order; no conversion
    // is needed.
    if (address == INADDR_BROADCAST) {
      // A broadcast does not cross the internet, so the join address and the known peers get their
      // own copies first. The results of these extra sends do not reach the caller.
      if (const uint32_t join = ResolveJoinAddress()) SendTo(s, data, length, join, port);
      for (const auto& [peer, peer_port] : Peers().BroadcastTargets(port)) SendTo(s, data, length, peer, peer_port);
      const uint32_t instance = XNetInstance();
      if (instance > 0) {
        for (uint8_t i = 1; i <= 8; ++i)
          if (i != instance) SendTo(s, data, length, MakeAddress(127, 0, 0, i), port);
        // Success is reported whatever the single sends did, since an address with no instance
        // behind it is normal.
        result = length;
      } else {
        result = SendTo(s, data, length, address, port);
      }
    } else {
      Peers().NoteSentTo(address);
      result = SendTo(s, data, length, address, Peers().DestinationPort(address, port));
    }
  }
  if (result < 0 && g_send_log.Allow()) Log(LogVerbose, "xnet: send %X failed (%d)", handle, WSAGetLastError());
  return result;
}

uint32_t SendAvailable(uint64_t host, const uint8_t* data, uint32_t length, int flags, uint32_t* error) {
  uint32_t sent = 0;
  *error = 0;
  while (sent < length) {
    // The cap keeps the step within a positive int: 3 GiB would go out as at least three sends of
    // up to 1 GiB.
    const int step = int(std::min(length - sent, kMaxSendStep));
    const int n = ::send(SOCKET(host), reinterpret_cast<const char*>(data + sent), step, flags);
    // A send that takes nothing counts as no room, which also keeps the loop from spinning. Bytes
    // taken earlier are still returned, so a caller can get a count above 0 together with an
    // error.
    if (n <= 0) {
      *error = n < 0 ? uint32_t(WSAGetLastError()) : kWsaWouldBlock;
      break;
    }
    sent += uint32_t(n);
  }
  return sent;
}

void WaitReady(uint64_t host, bool write) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(SOCKET(host), &set);
  // Seconds, then microseconds. The result of select is not reported, so a caller has to try its
  // operation again to learn whether the socket is ready.
  timeval wait = {0, 50000};
  ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait);
}

}  // namespace net
