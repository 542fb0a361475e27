// The game's WinSock-style socket calls over host WinSock. Guest sockets
// start in blocking mode; the host sockets never block, so a blocking call
// waits in 50 ms steps outside every lock and looks its handle up again each
// time (closing the socket from another thread ends the wait with 10038).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "net/addresses.h"
#include "net/guest_override.h"
#include "net/overlapped.h"
#include "net/socket_rules.h"
#include "net/sockets.h"
#include "net/xnet.h"

namespace net {

namespace {

constexpr uint32_t kFailed = 0xFFFFFFFFu;
constexpr uint32_t kMaxSetHandles = 64;
constexpr long kConnectWaitSeconds = 10;
constexpr int kSoError = 0x1007;
// The step of a select that holds back a socket with queued sends.
constexpr uint64_t kQueueStepUs = 5000;

LogLimit g_option_log{10};

uint32_t Fail(uint32_t error) {
  SetLastError(error);
  return kFailed;
}

uint32_t FailHost(bool mapped = true) {
  const uint32_t error = uint32_t(::WSAGetLastError());
  return Fail(mapped ? MapError(error) : error);
}

// A host call that found the game's bytes gone (10014) is counted as the
// calls that find it themselves are.
uint32_t FailHostCounted(const char* call, uint32_t handle, bool mapped = true) {
  const uint32_t error = uint32_t(::WSAGetLastError());
  if (error == kWsaEfault) NoteMemoryGone(call, handle);
  return Fail(mapped ? MapError(error) : error);
}

bool Lookup(uint32_t handle, XNetSocket& socket) {
  socket = FindSocket(handle);
  if (socket.host != INVALID_SOCKET) return true;
  SetLastError(kWsaNotSocket);
  return false;
}

sockaddr* GuestAddress(uint32_t address) { return reinterpret_cast<sockaddr*>(kernel::GuestBase + address); }
char* GuestBytes(uint32_t address) { return reinterpret_cast<char*>(kernel::GuestBase + address); }

// The optional out address of recvfrom and accept: 0 or a 16-byte buffer
// whose length word says so.
uint32_t CheckOutAddress(uint32_t address, uint32_t length_address) {
  if (address == 0) return 0;
  uint32_t length = 0;
  if (length_address != 0 && !kernel::LoadGuestWord(length_address, length)) return kWsaEfault;
  if (const uint32_t error = CheckAddressOut(true, length_address != 0, length)) return error;
  return GuestRangeOk(address, kSockAddrSize) ? 0 : kWsaEfault;
}

uint32_t CheckInAddress(uint32_t address, uint32_t length) {
  if (const uint32_t error = CheckAddressIn(address != 0, length)) return error;
  return GuestRangeOk(address, kSockAddrSize) ? 0 : kWsaEfault;
}

// One guest socket set: the handles found in the table and their host sockets.
struct SetPairs {
  std::vector<std::pair<uint32_t, SOCKET>> pairs;
  fd_set host;
  uint32_t first = 0;  // the first handle the game gave, found or not
};

bool ReadGuestSet(uint32_t address, SetPairs& set) {
  FD_ZERO(&set.host);
  if (address == 0) return true;
  if (!GuestRangeOk(address, 4)) return false;
  const uint32_t n = std::min(kernel::ReadGuest32(address), kMaxSetHandles);
  if (!GuestRangeOk(address + 4, 4 * n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t handle = kernel::ReadGuest32(address + 4 + 4 * i);
    if (i == 0) set.first = handle;
    const XNetSocket socket = FindSocket(handle);
    if (socket.host == INVALID_SOCKET) continue;
    if (!FD_ISSET(SOCKET(socket.host), &set.host)) FD_SET(SOCKET(socket.host), &set.host);
    set.pairs.emplace_back(handle, SOCKET(socket.host));
  }
  return true;
}

// Takes the sockets whose overlapped sends are still queued out of a host
// write set; true when there were any.
bool HoldBackQueuedSends(const SetPairs& set, fd_set& host) {
  bool held = false;
  std::lock_guard<std::mutex> lock(XNetMutex());
  for (const auto& [handle, socket] : set.pairs) {
    if (!FD_ISSET(socket, &host) || !SendsQueuedLocked(handle)) continue;
    FD_CLR(socket, &host);
    held = true;
  }
  return held;
}

// Writes the ready sockets of a set back for the game. select writes after
// its wait, so the set is checked and written in one step under the memory
// lock; false when its memory went meanwhile.
bool WriteGuestSet(uint32_t address, const SetPairs& set) {
  if (address == 0) return true;
  std::vector<uint32_t> words(1, 0);
  for (const auto& [handle, host] : set.pairs)
    if (FD_ISSET(host, &set.host)) words.push_back(handle);
  words[0] = uint32_t(words.size() - 1);
  return kernel::CopyToGuest(address, words.data(), uint32_t(4 * words.size()));
}

// recv, and send on a datagram socket: the host call with the guest's
// flags, waiting while a blocking guest socket would block.
uint32_t StreamTransfer(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t flags, bool sending) {
  if (!GuestRangeOk(buffer, length)) return Fail(kWsaEfault);
  for (;;) {
    XNetSocket s;
    if (!Lookup(handle, s)) return kFailed;
    const int n = sending ? ::send(SOCKET(s.host), GuestBytes(buffer), int(length), int(flags))
                          : ::recv(SOCKET(s.host), GuestBytes(buffer), int(length), int(flags));
    if (n >= 0) return uint32_t(n);
    if (::WSAGetLastError() != WSAEWOULDBLOCK || s.non_blocking)
      return FailHostCounted(sending ? "send" : "recv", handle, false);
    WaitReady(s.host, sending);
  }
}

}  // namespace

namespace guest {

uint32_t socket(uint32_t family, uint32_t type, uint32_t protocol) {
  StartXNet();
  if (family != AF_INET) return Fail(kWsaAddressFamilyNotSupported);
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return Fail(kWsaSocketTypeNotSupported);
  const bool datagram = type == SOCK_DGRAM;
  const SOCKET host = ::socket(AF_INET, int(type), datagram ? IPPROTO_UDP : IPPROTO_TCP);
  if (host == INVALID_SOCKET) return FailHost();
  return RegisterSocket(host, datagram);
}

uint32_t closesocket(uint32_t handle) {
  uint64_t host;
  {
    std::lock_guard<std::mutex> lock(XNetMutex());
    CancelPendingLocked(handle);
    host = EraseSocketLocked(handle);
  }
  if (host == INVALID_SOCKET) return Fail(kWsaNotSocket);
  // Outside the lock: no other thread's call waits for a host close.
  CloseHostSocket(host);
  return 0;
}

uint32_t shutdown(uint32_t handle, uint32_t how) {
  std::lock_guard<std::mutex> lock(XNetMutex());
  XNetSocket s;
  if (!FindSocketLocked(handle, s)) return Fail(kWsaNotSocket);
  const bool send_side = !s.datagram && (how == SD_SEND || how == SD_BOTH);
  // Overlapped sends still queued go first, as TCP sends its end after all
  // data: the host's send side is shut when they have drained.
  if (send_side && SendsQueuedLocked(handle)) {
    if (how == SD_BOTH && ::shutdown(SOCKET(s.host), SD_RECEIVE) != 0) return FailHost();
    SetSendShutdownLocked(handle, kSendShutWhenDrained);
    return 0;
  }
  if (::shutdown(SOCKET(s.host), int(how)) != 0) return FailHost();
  if (send_side) SetSendShutdownLocked(handle, kSendShut);
  return 0;
}

uint32_t ioctlsocket(uint32_t handle, uint32_t command, uint32_t argument) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  if (!GuestRangeOk(argument, 4)) return Fail(kWsaEfault);
  if (command == kFionbio) {
    SetNonBlocking(handle, kernel::ReadGuest32(argument) != 0);
    return 0;
  }
  if (!IoctlAllowed(command)) return Fail(kWsaEinval);
  u_long value = kernel::ReadGuest32(argument);
  if (::ioctlsocket(SOCKET(s.host), long(command), &value) != 0) return FailHost();
  kernel::WriteGuest32(argument, uint32_t(value));
  return 0;
}

uint32_t setsockopt(uint32_t handle, uint32_t level, uint32_t option, uint32_t value, uint32_t length) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  if (const uint32_t error = CheckSetOptionLength(level, option, length)) return Fail(error);
  if (!GuestRangeOk(value, length)) return Fail(kWsaEfault);
  if (::setsockopt(SOCKET(s.host), int(level), int(option), GuestBytes(value), int(length)) == 0) return 0;
  const int error = ::WSAGetLastError();
  if (g_option_log.Allow())
    Log(LogVerbose, "xnet: setsockopt %X level %X option %X refused (%d)", handle, level, option, error);
  return Fail(uint32_t(error));
}

uint32_t getsockopt(uint32_t handle, uint32_t level, uint32_t option, uint32_t value, uint32_t length_address) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  if (!GuestRangeOk(length_address, 4) || length_address == 0) return Fail(kWsaEfault);
  if (const uint32_t error = CheckGetOptionLength(level, option, kernel::ReadGuest32(length_address)))
    return Fail(error);
  int length = int(SocketOptionSize(level, option));
  if (!GuestRangeOk(value, uint32_t(length))) return Fail(kWsaEfault);
  char bytes[16] = {};
  if (::getsockopt(SOCKET(s.host), int(level), int(option), bytes, &length) != 0) return FailHost(false);
  std::memcpy(GuestBytes(value), bytes, size_t(length));
  kernel::WriteGuest32(length_address, uint32_t(length));
  return 0;
}

uint32_t getsockname(uint32_t handle, uint32_t address, uint32_t length_address) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  if (address == 0) return Fail(kWsaEfault);
  if (const uint32_t error = CheckOutAddress(address, length_address)) return Fail(error);
  sockaddr_in own = {};
  int length = sizeof own;
  if (::getsockname(SOCKET(s.host), reinterpret_cast<sockaddr*>(&own), &length) != 0) return FailHost();
  std::memcpy(GuestBytes(address), &own, kSockAddrSize);
  kernel::WriteGuest32(length_address, kSockAddrSize);
  return 0;
}

uint32_t bind(uint32_t handle, uint32_t address, uint32_t length) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  if (const uint32_t error = CheckInAddress(address, length)) return Fail(error);
  sockaddr_in local;
  std::memcpy(&local, GuestBytes(address), sizeof local);
  if (XNetInstance() > 0 && local.sin_addr.s_addr == INADDR_ANY) local.sin_addr.s_addr = XNetOwnAddress();
  const std::string text = FormatSockAddr(local.sin_addr.s_addr, local.sin_port);
  if (::bind(SOCKET(s.host), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const uint32_t error = MapError(uint32_t(::WSAGetLastError()));
    Log(LogWarning, "xnet: bind %X to %s failed (%d)", handle, text.c_str(), int(error));
    return Fail(error);
  }
  Log(LogVerbose, "xnet: bind %X to %s", handle, text.c_str());
  sockaddr_in bound = {};
  int bound_length = sizeof bound;
  if (::getsockname(SOCKET(s.host), reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0)
    SetBoundPort(handle, bound.sin_port);
  return 0;
}

uint32_t connect(uint32_t handle, uint32_t address, uint32_t length) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  if (const uint32_t error = CheckInAddress(address, length)) return Fail(error);
  const SOCKET host = SOCKET(s.host);
  if (::connect(host, GuestAddress(address), int(kSockAddrSize)) == 0) return 0;
  const uint32_t error = uint32_t(::WSAGetLastError());
  if ((error != kWsaWouldBlock && error != kWsaConnectionReset) || s.non_blocking) return Fail(MapError(error));
  // A refused connection shows in the exception set on Windows, not as
  // writable: both are watched, so a refusal is reported at once.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(host, &writable);
  FD_SET(host, &failed);
  timeval wait = {kConnectWaitSeconds, 0};
  if (::select(0, nullptr, &writable, &failed, &wait) <= 0) return Fail(kWsaTimedOut);
  int pending = 0;
  int pending_length = sizeof pending;
  ::getsockopt(host, SOL_SOCKET, kSoError, reinterpret_cast<char*>(&pending), &pending_length);
  return pending == 0 ? 0 : Fail(uint32_t(pending));
}

uint32_t listen(uint32_t handle, uint32_t backlog) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  return ::listen(SOCKET(s.host), int(backlog)) == 0 ? 0 : FailHost(false);
}

uint32_t accept(uint32_t handle, uint32_t address, uint32_t length_address) {
  if (const uint32_t error = CheckOutAddress(address, length_address)) return Fail(error);
  for (;;) {
    XNetSocket s;
    if (!Lookup(handle, s)) return kFailed;
    sockaddr_in peer = {};
    int peer_length = sizeof peer;
    const SOCKET accepted = ::accept(SOCKET(s.host), reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (accepted != INVALID_SOCKET) {
      Log(LogVerbose, "xnet: accept %X from %s", handle, FormatSockAddr(peer.sin_addr.s_addr, peer.sin_port).c_str());
      const uint32_t new_handle = RegisterSocket(accepted, false);
      SetNonBlocking(new_handle, s.non_blocking);
      // The game may have freed the address while this thread waited. The
      // connection is made all the same: the game gets its socket, and
      // 10014 in its error word.
      bool written = true;
      if (address != 0) {
        kernel::GuestMemoryGuard guard;
        written = GuestRangeOk(address, kSockAddrSize) && GuestRangeOk(length_address, 4);
        if (written) {
          std::memcpy(GuestBytes(address), &peer, kSockAddrSize);
          kernel::WriteGuest32(length_address, kSockAddrSize);
        }
      }
      if (!written) {
        NoteMemoryGone("accept", handle);
        SetLastError(kWsaEfault);
      }
      return new_handle;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK || s.non_blocking) return FailHost(false);
    WaitReady(s.host, false);
  }
}

// A null time-out waits until a socket is ready.
uint32_t select(uint32_t count, uint32_t read, uint32_t write, uint32_t except, uint32_t timeout) {
  if (timeout != 0 && !GuestRangeOk(timeout, 8)) return Fail(kWsaEfault);
  SetPairs sets[3];
  const uint32_t addresses[3] = {read, write, except};
  for (int i = 0; i < 3; ++i)
    if (!ReadGuestSet(addresses[i], sets[i])) return Fail(kWsaEfault);
  timeval wait = {};
  if (timeout) {
    wait.tv_sec = long(kernel::ReadGuest32(timeout));
    wait.tv_usec = long(kernel::ReadGuest32(timeout + 4));
  }
  // The socket a line about the call names: the first one it watches, else
  // the first handle the game gave.
  uint32_t named = 0;
  for (const SetPairs& set : sets)
    if (named == 0 && !set.pairs.empty()) named = set.pairs.front().first;
  for (const SetPairs& set : sets)
    if (named == 0) named = set.first;
  if (sets[0].pairs.empty() && sets[1].pairs.empty() && sets[2].pairs.empty()) {
    if (timeout) Sleep(DWORD(uint64_t(uint32_t(wait.tv_sec)) * 1000 + uint32_t(wait.tv_usec) / 1000));
    bool written = true;
    for (uint32_t address : addresses)
      if (address) written = kernel::StoreGuestWord(address, 0) && written;
    if (!written) {
      NoteMemoryGone("select", named);
      return Fail(kWsaEfault);
    }
    return 0;
  }
  // A stream socket whose overlapped sends are still queued is not
  // writable, whatever room its host socket has: a send would wait behind
  // them. While one is held back the wait goes in short steps.
  const uint64_t total_us = uint64_t(uint32_t(wait.tv_sec)) * 1000000 + uint32_t(wait.tv_usec);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    fd_set host[3] = {sets[0].host, sets[1].host, sets[2].host};
    const bool held = write != 0 && HoldBackQueuedSends(sets[1], host[1]);
    const uint64_t elapsed_us = (GetTickCount64() - start) * 1000;
    const bool expired = timeout != 0 && elapsed_us >= total_us;
    const uint64_t left_us = timeout == 0 ? kQueueStepUs : expired ? 0 : total_us - elapsed_us;
    const uint64_t step_us = held ? std::min(left_us, kQueueStepUs) : left_us;
    timeval step = {long(step_us / 1000000), long(step_us % 1000000)};
    fd_set* host_sets[3];
    for (int i = 0; i < 3; ++i) host_sets[i] = addresses[i] && host[i].fd_count ? &host[i] : nullptr;
    int ready = 0;
    if (host_sets[0] || host_sets[1] || host_sets[2])
      ready = ::select(0, host_sets[0], host_sets[1], host_sets[2], timeout || held ? &step : nullptr);
    else
      Sleep(DWORD(uint64_t(step.tv_sec) * 1000 + uint64_t(step.tv_usec) / 1000));
    if (ready < 0) return FailHost();
    if (ready > 0 || !held || expired) {
      bool written = true;
      for (int i = 0; i < 3; ++i) {
        sets[i].host = host[i];
        written = WriteGuestSet(addresses[i], sets[i]) && written;
      }
      if (!written) {
        NoteMemoryGone("select", named);
        return Fail(kWsaEfault);
      }
      return uint32_t(ready);
    }
  }
}

uint32_t recvfrom(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t flags, uint32_t from,
                  uint32_t from_length) {
  if (!GuestRangeOk(buffer, length)) return Fail(kWsaEfault);
  if (const uint32_t error = CheckOutAddress(from, from_length)) return Fail(error);
  if (from == 0) from_length = 0;  // nothing to describe
  const std::vector<GuestBuffer> buffers = {{buffer, length}};
  for (;;) {
    XNetSocket s;
    uint32_t error = 0;
    int received;
    {
      std::lock_guard<std::mutex> lock(XNetMutex());
      if (!FindSocketLocked(handle, s)) return Fail(kWsaNotSocket);
      received = Receive(handle, s, buffers, from, from_length, &error);
    }
    if (received >= 0) return uint32_t(received);
    if (error != kWsaWouldBlock || s.non_blocking) return Fail(error);
    WaitReady(s.host, false);
  }
}

uint32_t recv(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t flags) {
  return StreamTransfer(handle, buffer, length, flags, false);
}

uint32_t send(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t flags) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  if (s.datagram) return StreamTransfer(handle, buffer, length, flags, true);
  if (!GuestRangeOk(buffer, length)) return Fail(kWsaEfault);
  // The game may free its buffer while a blocking send waits for room.
  const auto bytes = [&](uint32_t at) -> const uint8_t* {
    return GuestRangeOk(buffer + at, length - at) ? kernel::GuestBase + buffer + at : nullptr;
  };
  uint32_t sent = 0, error = 0;
  return SendStream(handle, length, int(flags), bytes, &sent, &error) ? sent : Fail(error);
}

uint32_t sendto(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t flags, uint32_t to,
                uint32_t to_length) {
  XNetSocket s;
  if (!Lookup(handle, s)) return kFailed;
  // On a connected stream the address is not used: it is a send, every byte
  // or an error.
  if (!s.datagram) return send(handle, buffer, length, flags);
  if (!GuestRangeOk(buffer, length)) return Fail(kWsaEfault);
  if (to != 0 && CheckAddressIn(true, to_length) != 0) return Fail(kWsaEfault);
  // The address is checked and copied in one step under the memory lock, as
  // another thread may free it at any moment; the host reads the bytes itself
  // and answers 10014 when they went.
  sockaddr_in destination = {};
  if (to != 0 && !kernel::CopyFromGuest(&destination, to, kSockAddrSize)) {
    NoteMemoryGone("sendto", handle);
    return Fail(kWsaEfault);
  }
  const int sent = SendDatagram(handle, s.host, kernel::GuestBase + buffer, int(length),
                                to ? reinterpret_cast<const uint8_t*>(&destination) : nullptr);
  return sent >= 0 ? uint32_t(sent) : FailHostCounted("sendto", handle);
}

uint32_t WSAGetLastError() { return LastError(); }

}  // namespace guest
}  // namespace net

XNET_OVERRIDE(sub_0045BD5E, socket)
XNET_OVERRIDE(sub_0045BD69, closesocket)
XNET_OVERRIDE(sub_0045BD74, shutdown)
XNET_OVERRIDE(sub_0045BD7F, ioctlsocket)
XNET_OVERRIDE(sub_0045BD8A, setsockopt)
XNET_OVERRIDE(sub_FFFF0086, getsockopt)
XNET_OVERRIDE(sub_FFFF0085, getsockname)
XNET_OVERRIDE(sub_0045BD99, bind)
XNET_OVERRIDE(sub_0045BDA4, connect)
XNET_OVERRIDE(sub_FFFF0087, listen)
XNET_OVERRIDE(sub_FFFF007D, accept)
XNET_OVERRIDE(sub_0045BDAF, select)
XNET_OVERRIDE(sub_FFFF0089, recvfrom)
XNET_OVERRIDE(sub_FFFF0088, recv)
XNET_OVERRIDE(sub_FFFF008A, send)
XNET_OVERRIDE(sub_FFFF008B, sendto)
XNET_OVERRIDE(sub_FFFF0073, WSAGetLastError)
