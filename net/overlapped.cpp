// Overlapped receives and sends over the non-blocking host sockets. A
// receive is tried at once; when nothing has arrived it waits in the pending
// list until the overlapped thread sees its socket readable, a result query
// completes it, the game cancels it or closes its socket. A stream send takes
// what the host socket has room for at once; the rest waits, in the order
// the game sent, until the host takes it too: the send completes only when
// every byte went, or the peer closed.
#include <winsock2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/log.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "kernel/objects.h"
#include "net/guest_override.h"
#include "net/overlapped.h"
#include "net/socket_rules.h"
#include "net/sockets.h"
#include "net/xnet.h"

namespace net {

namespace {

// The guest's overlapped record.
constexpr uint32_t kStatus = 0;
constexpr uint32_t kBytes = 4;
constexpr uint32_t kEvent = 16;
constexpr uint32_t kOverlappedSize = 20;
constexpr uint32_t kPending = 259;
constexpr uint32_t kFailed = 0xFFFFFFFFu;
// Buffer descriptors of one call: more would be a wild count.
constexpr uint32_t kMaxDescriptors = 1024;
// Bytes one overlapped send gathers at most; more is no datagram or stream
// write a game makes, and would only make the host allocate without bound.
constexpr uint64_t kMaxGathered = 16u << 20;
constexpr uint32_t kWsaMessageSize = 10040;
constexpr uint32_t kWatchedSockets = 64;

// Each pending record keeps the event its record named when the call was
// made, as WinSock does: the game may give the record's memory back before
// the end, and the event still tells it.
struct PendingReceive {
  uint32_t handle;
  uint32_t overlapped;
  uint32_t event;
  uint32_t from;
  uint32_t from_length;
  std::vector<GuestBuffer> buffers;
};

struct PendingSend {
  uint32_t handle;
  uint32_t overlapped;
  uint32_t event;
  std::vector<uint8_t> data;  // the game's bytes, gathered when it sent them
  uint32_t sent;
};

std::vector<PendingReceive> g_pending;  // under XNetMutex
std::vector<PendingSend> g_sends;       // under XNetMutex, each socket's in the order sent

LogLimit g_stream_send_log{20};

// A stream send that failed, after some of its bytes or none: mostly a peer
// that closed or reset.
void LogSendFailure(uint32_t handle, uint32_t sent, uint32_t length, uint32_t error) {
  if (g_stream_send_log.Allow())
    Log(LogVerbose, "xnet: send %X failed after %u of %u bytes (%d)", handle, sent, length, int(error));
}

uint32_t Fail(uint32_t error) {
  SetLastError(error);
  return kFailed;
}

void SignalEvent(uint32_t event) {
  if (event == 0) return;
  if (kernel::ObjectRef object = kernel::LookupHandle(event)) kernel::SignalObject(*object);
}

void ResetEvent(uint32_t event) {
  if (event == 0) return;
  if (kernel::ObjectRef object = kernel::LookupHandle(event)) kernel::ResetObject(*object);
}

// The event an overlapped record names (0 without a record); false when the
// record is not guest memory.
bool RecordEvent(uint32_t overlapped, uint32_t& event) {
  event = 0;
  return overlapped == 0 ||
         (GuestRangeOk(overlapped, kOverlappedSize) && kernel::LoadGuestWord(overlapped + kEvent, event));
}

// The game may have given the record's memory back while it was pending:
// its words are written only while the memory lock shows it there.
void Complete(uint32_t overlapped, uint32_t event, uint32_t bytes, uint32_t status) {
  {
    kernel::GuestMemoryGuard guard;
    if (GuestRangeOk(overlapped, kOverlappedSize)) {
      kernel::WriteGuest32(overlapped + kBytes, bytes);
      kernel::WriteGuest32(overlapped + kStatus, status);
    }
  }
  SignalEvent(event);
}

// The descriptors as a buffer list; false when they or a buffer are not
// guest memory the call may use. Read under the memory lock, as another
// guest thread may free them meanwhile.
bool ReadDescriptors(uint32_t descriptors, uint32_t count, std::vector<GuestBuffer>& buffers) {
  if (count > kMaxDescriptors) return false;
  kernel::GuestMemoryGuard guard;
  if (!GuestRangeOk(descriptors, 8 * count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const GuestBuffer b = {kernel::ReadGuest32(descriptors + 8 * i + 4), kernel::ReadGuest32(descriptors + 8 * i)};
    if (!GuestRangeOk(b.address, b.length)) return false;
    buffers.push_back(b);
  }
  return true;
}

// A send's bytes, gathered from the game's buffers while the memory lock
// keeps them there. The host buffer is made, its pages touched, before the
// hold, so that the hold covers the copy alone (the pages of a 16 MiB buffer
// take far longer to touch than to copy into). The descriptors are read
// again under the hold that copies: the game may change or free them
// meanwhile (a game that keeps changing them has its buffer made under the
// hold at the third pass). 0, or the error for the game; memory that went is
// counted.
uint32_t Gather(uint32_t handle, uint32_t descriptors, uint32_t count, std::vector<uint8_t>& gathered) {
  if (count > kMaxDescriptors) return kWsaEfault;
  std::vector<GuestBuffer> buffers;
  for (int pass = 1;; ++pass) {
    uint64_t total = 0;
    {
      kernel::GuestMemoryGuard guard;
      buffers.clear();
      if (!ReadDescriptors(descriptors, count, buffers)) {
        NoteMemoryGone("send", handle);
        return kWsaEfault;
      }
      for (const GuestBuffer& b : buffers) total += b.length;
      if (total > kMaxGathered) return kWsaMessageSize;
      if (pass >= 3) gathered.resize(size_t(total));
      if (total == gathered.size()) {
        uint8_t* at = gathered.data();
        for (const GuestBuffer& b : buffers) {
          if (b.length == 0) continue;
          std::memcpy(at, kernel::GuestBase + b.address, b.length);
          at += b.length;
        }
        return 0;
      }
    }
    // Zero-filled, so its pages are touched here, outside the hold.
    std::vector<uint8_t>(size_t(total)).swap(gathered);
  }
}

// The count words of a call that did its work, the memory checked at the
// moment of the write: 0, or 10014 when it went.
uint32_t Counted(const char* call, uint32_t handle, uint32_t count_word, uint32_t count, uint32_t flags_word = 0) {
  if (StoreOptional(count_word, count) && StoreOptional(flags_word, 0)) return 0;
  NoteMemoryGone(call, handle);
  return Fail(kWsaEfault);
}

// Shuts the host socket's send side once the last send queued before the
// game's shutdown has gone. Caller holds XNetMutex.
void FinishSendShutdownLocked(uint32_t handle) {
  XNetSocket socket;
  if (!FindSocketLocked(handle, socket) || socket.send_shutdown != kSendShutWhenDrained || SendsQueuedLocked(handle))
    return;
  ::shutdown(SOCKET(socket.host), SD_SEND);
  SetSendShutdownLocked(handle, kSendShut);
}

// Caller holds XNetMutex. True when the record is finished.
bool CompletePendingReceive(PendingReceive& record) {
  XNetSocket socket;
  if (!FindSocketLocked(record.handle, socket)) {
    Complete(record.overlapped, record.event, 0, kWsaNotSocket);
    return true;
  }
  // Receive checks the buffers as it writes them: 10014 when they went.
  uint32_t error = 0;
  const int received = Receive(record.handle, socket, record.buffers, record.from, record.from_length, &error);
  if (received < 0 && error == kWsaWouldBlock) return false;
  Complete(record.overlapped, record.event, received > 0 ? uint32_t(received) : 0, received >= 0 ? 0 : error);
  return true;
}

// Adds the host sockets of the records' handles to the set, as many as it holds.
template <typename Record>
void WatchLocked(const std::vector<Record>& records, fd_set& set) {
  for (const Record& record : records) {
    XNetSocket socket;
    if (!FindSocketLocked(record.handle, socket) || FD_ISSET(SOCKET(socket.host), &set)) continue;
    if (set.fd_count >= kWatchedSockets) break;
    FD_SET(SOCKET(socket.host), &set);
  }
}

// Caller holds XNetMutex. True when the record is finished.
bool ContinuePendingSend(PendingSend& record) {
  XNetSocket socket;
  if (!FindSocketLocked(record.handle, socket)) {
    Complete(record.overlapped, record.event, record.sent, kWsaNotSocket);
    return true;
  }
  const uint32_t length = uint32_t(record.data.size());
  uint32_t error = 0;
  record.sent += SendAvailable(socket.host, record.data.data() + record.sent, length - record.sent, 0, &error);
  if (error == kWsaWouldBlock) return false;
  if (error != 0) LogSendFailure(record.handle, record.sent, length, error);
  Complete(record.overlapped, record.event, record.sent, error);
  return true;
}

// Moves the first pending send of each socket on as far as its host socket
// takes; the later ones of a socket wait for it. Caller holds XNetMutex.
void ContinuePendingSendsLocked() {
  std::vector<uint32_t> waiting;
  for (size_t i = 0; i < g_sends.size();) {
    const uint32_t handle = g_sends[i].handle;
    if (std::find(waiting.begin(), waiting.end(), handle) == waiting.end() && ContinuePendingSend(g_sends[i])) {
      g_sends.erase(g_sends.begin() + ptrdiff_t(i));
      FinishSendShutdownLocked(handle);
      continue;
    }
    waiting.push_back(handle);
    ++i;
  }
}

uint32_t OverlappedReceive(uint32_t handle, uint32_t descriptors, uint32_t count, uint32_t bytes_out,
                           uint32_t flags, uint32_t from, uint32_t from_length, uint32_t overlapped) {
  PendingReceive record = {handle, overlapped, 0, from, from_length, {}};
  if (count <= kMaxDescriptors && !ReadDescriptors(descriptors, count, record.buffers)) {
    NoteMemoryGone("recv", handle);
    return Fail(kWsaEfault);
  }
  if (count > kMaxDescriptors || !kernel::IsOptionalGuestRangeValid(bytes_out, 4) ||
      !kernel::IsOptionalGuestRangeValid(flags, 4) || !RecordEvent(overlapped, record.event))
    return Fail(kWsaEfault);
  if (from != 0) {
    uint32_t length = 0;
    if (from_length == 0 || !kernel::LoadGuestWord(from_length, length) || CheckAddressOut(true, true, length) != 0 ||
        !GuestRangeOk(from, kSockAddrSize))
      return Fail(kWsaEfault);
  } else {
    record.from_length = 0;
  }
  for (;;) {
    XNetSocket socket;
    uint32_t error = 0;
    {
      std::lock_guard<std::mutex> lock(XNetMutex());
      if (!FindSocketLocked(handle, socket)) return Fail(kWsaNotSocket);
      const int received = Receive(handle, socket, record.buffers, record.from, record.from_length, &error);
      if (received >= 0) {
        if (overlapped) Complete(overlapped, record.event, uint32_t(received), 0);
        return Counted("recv", handle, bytes_out, uint32_t(received), flags);
      }
      if (error == kWsaWouldBlock && overlapped) {
        if (!kernel::StoreGuestWord(overlapped + kStatus, kPending)) {
          NoteMemoryGone("recv", handle);
          return Fail(kWsaEfault);
        }
        ResetEvent(record.event);
        g_pending.push_back(std::move(record));
        return Fail(kWsaIoPending);
      }
    }
    if (error != kWsaWouldBlock || socket.non_blocking) return Fail(error);
    WaitReady(socket.host, false);
  }
}

// A stream send: every byte, in the order the game sent. Overlapped, what
// the host has no room for waits in the pending list.
uint32_t StreamSend(uint32_t handle, std::vector<uint8_t> data, uint32_t bytes_out, uint32_t overlapped,
                    uint32_t event) {
  const uint32_t length = uint32_t(data.size());
  uint32_t sent = 0, error = 0;
  if (!overlapped) {
    if (!SendStream(handle, length, 0, [&](uint32_t at) { return data.data() + at; }, &sent, &error))
      return Fail(error);
    // Written after the wait for the peer: the word may have gone meanwhile.
    return Counted("send", handle, bytes_out, sent);
  }
  std::lock_guard<std::mutex> lock(XNetMutex());
  XNetSocket socket;
  if (!FindSocketLocked(handle, socket)) return Fail(kWsaNotSocket);
  if (socket.send_shutdown != kSendOpen) return Fail(kWsaShutdown);
  if (SendsQueuedLocked(handle))
    error = kWsaWouldBlock;
  else
    sent = SendAvailable(socket.host, data.data(), length, 0, &error);
  if (error == 0) {
    Complete(overlapped, event, sent, 0);
    return Counted("send", handle, bytes_out, sent);
  }
  if (error != kWsaWouldBlock) return Fail(error);
  if (!kernel::StoreGuestWord(overlapped + kStatus, kPending)) {
    NoteMemoryGone("send", handle);
    // Bytes already on their way begin the game's write: the rest follows
    // them, so that the stream stays whole, and the event tells the end.
    if (sent == 0) return Fail(kWsaEfault);
  }
  ResetEvent(event);
  g_sends.push_back({handle, overlapped, event, std::move(data), sent});
  return Fail(kWsaIoPending);
}

uint32_t OverlappedSend(uint32_t handle, uint32_t descriptors, uint32_t count, uint32_t bytes_out, uint32_t to,
                        uint32_t overlapped) {
  const XNetSocket socket = FindSocket(handle);
  if (socket.host == INVALID_SOCKET) return Fail(kWsaNotSocket);
  // A connected stream has its peer: its address is neither used nor checked.
  const bool addressed = socket.datagram && to != 0;
  sockaddr_in destination = {};
  uint32_t event = 0;
  if (!kernel::IsOptionalGuestRangeValid(bytes_out, 4) || !RecordEvent(overlapped, event)) return Fail(kWsaEfault);
  if (addressed && !kernel::CopyFromGuest(&destination, to, kSockAddrSize)) {
    NoteMemoryGone("send", handle);
    return Fail(kWsaEfault);
  }
  std::vector<uint8_t> gathered;
  if (const uint32_t error = Gather(handle, descriptors, count, gathered)) return Fail(error);
  if (!socket.datagram) return StreamSend(handle, std::move(gathered), bytes_out, overlapped, event);
  const int sent = SendDatagram(handle, socket.host, gathered.data(), int(gathered.size()),
                                addressed ? reinterpret_cast<const uint8_t*>(&destination) : nullptr);
  if (sent < 0) return Fail(MapError(uint32_t(::WSAGetLastError())));
  if (overlapped) Complete(overlapped, event, uint32_t(sent), 0);
  return Counted("send", handle, bytes_out, uint32_t(sent));
}

}  // namespace

bool SendStream(uint32_t handle, uint32_t length, int flags, const std::function<const uint8_t*(uint32_t)>& bytes,
                uint32_t* sent, uint32_t* error) {
  *sent = 0;
  for (;;) {
    XNetSocket socket;
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(XNetMutex());
      if (!FindSocketLocked(handle, socket)) {
        *error = kWsaNotSocket;
        return false;
      }
      if (socket.send_shutdown != kSendOpen) {
        *error = kWsaShutdown;
        return false;
      }
      queued = SendsQueuedLocked(handle);
      const uint8_t* data = queued ? nullptr : bytes(*sent);
      if (queued)
        *error = kWsaWouldBlock;
      else if (!data)
        *error = kWsaEfault;
      else
        *sent += SendAvailable(socket.host, data, length - *sent, flags, error);
    }
    if (*error == 0) return true;
    if (*error == kWsaWouldBlock && socket.non_blocking) return *sent > 0;
    if (*error != kWsaWouldBlock) {
      LogSendFailure(handle, *sent, length, *error);
      return false;
    }
    // The overlapped thread moves the queue on; the host socket may well be
    // writable meanwhile.
    if (queued)
      Sleep(1);
    else
      WaitReady(socket.host, true);
  }
}

void CancelPendingLocked(uint32_t handle) {
  std::erase_if(g_pending, [&](const PendingReceive& r) {
    if (r.handle == handle) Complete(r.overlapped, r.event, 0, kWsaOperationAborted);
    return r.handle == handle;
  });
  std::erase_if(g_sends, [&](const PendingSend& r) {
    if (r.handle == handle) Complete(r.overlapped, r.event, r.sent, kWsaOperationAborted);
    return r.handle == handle;
  });
  FinishSendShutdownLocked(handle);
}

bool SendsQueuedLocked(uint32_t handle) {
  return std::any_of(g_sends.begin(), g_sends.end(), [&](const PendingSend& r) { return r.handle == handle; });
}

void DropAllPendingLocked() {
  g_pending.clear();
  g_sends.clear();
}

void OverlappedThread() {
  for (;;) {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    {
      std::lock_guard<std::mutex> lock(XNetMutex());
      WatchLocked(g_pending, readable);
      WatchLocked(g_sends, writable);
    }
    if (readable.fd_count == 0 && writable.fd_count == 0) {
      Sleep(1);
      continue;
    }
    timeval wait = {0, 2000};
    const int ready = ::select(0, readable.fd_count ? &readable : nullptr, writable.fd_count ? &writable : nullptr,
                               nullptr, &wait);
    {
      std::lock_guard<std::mutex> lock(XNetMutex());
      for (size_t i = 0; ready > 0 && i < g_pending.size();) {
        XNetSocket socket;
        const bool present = FindSocketLocked(g_pending[i].handle, socket);
        if (present && !FD_ISSET(SOCKET(socket.host), &readable)) {
          ++i;
          continue;
        }
        if (CompletePendingReceive(g_pending[i]))
          g_pending.erase(g_pending.begin() + ptrdiff_t(i));
        else
          ++i;
      }
      // A peer that reset need not show as writable: the sends are tried on
      // every pass.
      ContinuePendingSendsLocked();
    }
    if (ready <= 0) Sleep(1);
  }
}

namespace guest {

uint32_t WSARecvFrom(uint32_t handle, uint32_t descriptors, uint32_t count, uint32_t bytes_out, uint32_t flags,
                     uint32_t from, uint32_t from_length, uint32_t overlapped, uint32_t routine) {
  return OverlappedReceive(handle, descriptors, count, bytes_out, flags, from, from_length, overlapped);
}

uint32_t WSARecv(uint32_t handle, uint32_t descriptors, uint32_t count, uint32_t bytes_out, uint32_t flags,
                 uint32_t overlapped, uint32_t routine) {
  return OverlappedReceive(handle, descriptors, count, bytes_out, flags, 0, 0, overlapped);
}

uint32_t WSASendTo(uint32_t handle, uint32_t descriptors, uint32_t count, uint32_t bytes_out, uint32_t flags,
                   uint32_t to, uint32_t to_length, uint32_t overlapped, uint32_t routine) {
  return OverlappedSend(handle, descriptors, count, bytes_out, to, overlapped);
}

uint32_t WSASend(uint32_t handle, uint32_t descriptors, uint32_t count, uint32_t bytes_out, uint32_t flags,
                 uint32_t overlapped, uint32_t routine) {
  return OverlappedSend(handle, descriptors, count, bytes_out, 0, overlapped);
}

uint32_t WSAGetOverlappedResult(uint32_t handle, uint32_t overlapped, uint32_t bytes_out, uint32_t wait,
                                uint32_t flags_out) {
  if (!GuestRangeOk(overlapped, kOverlappedSize) || !kernel::IsOptionalGuestRangeValid(bytes_out, 4) ||
      !kernel::IsOptionalGuestRangeValid(flags_out, 4))
    return Fail(kWsaEfault), 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(XNetMutex());
      const auto at = std::find_if(g_pending.begin(), g_pending.end(),
                                   [&](const PendingReceive& r) { return r.overlapped == overlapped; });
      ContinuePendingSendsLocked();
      const bool sending = std::any_of(g_sends.begin(), g_sends.end(),
                                       [&](const PendingSend& r) { return r.overlapped == overlapped; });
      if (!sending && (at == g_pending.end() || CompletePendingReceive(*at))) {
        if (at != g_pending.end()) g_pending.erase(at);
        break;
      }
    }
    if (!wait) return Fail(kWsaIoIncomplete), 0;
    Sleep(1);
  }
  // The status and the count as one copy: a completion writes both at once.
  uint32_t words[2];
  if (!kernel::CopyFromGuest(words, overlapped + kStatus, 8)) {
    NoteMemoryGone("WSAGetOverlappedResult", handle);
    return Fail(kWsaEfault), 0;
  }
  const uint32_t status = words[0];
  if (status == kPending) return Fail(kWsaIoIncomplete), 0;
  if (Counted("WSAGetOverlappedResult", handle, bytes_out, words[1], flags_out) != 0) return 0;
  if (status == 0) return 1;
  return Fail(status), 0;
}

uint32_t WSACancelOverlappedIO(uint32_t handle) {
  std::lock_guard<std::mutex> lock(XNetMutex());
  CancelPendingLocked(handle);
  return 0;
}

}  // namespace guest
}  // namespace net

void XNetCloseAllSockets() {
  std::lock_guard<std::mutex> lock(net::XNetMutex());
  for (uint64_t host : net::TakeAllSocketsLocked()) net::CloseHostSocket(host);
  net::DropAllPendingLocked();
}

XNET_OVERRIDE(sub_FFFF0074, WSARecvFrom)
XNET_OVERRIDE(sub_0045BDD8, WSARecv)
XNET_OVERRIDE(sub_0045BDF6, WSASendTo)
XNET_OVERRIDE(sub_0045BDE7, WSASend)
XNET_OVERRIDE(sub_0045BDBE, WSAGetOverlappedResult)
XNET_OVERRIDE(sub_0045BDCD, WSACancelOverlappedIO)
