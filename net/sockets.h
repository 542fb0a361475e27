#pragma once
// Guest sockets: host WinSock sockets (always non-blocking) behind small
// guest handles, and the receive and send paths shared by the plain and the
// overlapped calls.
#include <cstdint>
#include <vector>

namespace net {

struct XNetSocket {
  uint64_t host = ~uint64_t(0);  // INVALID_SOCKET when the handle is not in the table
  uint8_t datagram = 0;
  uint8_t non_blocking = 0;      // the guest's mode; the host socket never blocks
  uint16_t bound_port = 0;       // network order, 0 until bound
  uint8_t send_shutdown = 0;     // a SendShutdown state
};

// The send side of a stream socket. The game's shutdown refuses its later
// sends at once; the host socket is shut only once the overlapped sends
// queued before it have gone, as a TCP stack sends its end after all data.
enum SendShutdown : uint8_t { kSendOpen = 0, kSendShutWhenDrained = 1, kSendShut = 2 };

struct GuestBuffer {
  uint32_t address;
  uint32_t length;
};

// The calling thread's WinSock error word.
uint32_t LastError();
void SetLastError(uint32_t error);
// 10054 reads as 10035 where the guest must not see a reset.
uint32_t MapError(uint32_t error);

uint32_t RegisterSocket(uint64_t host, bool datagram);
XNetSocket FindSocket(uint32_t handle);
bool FindSocketLocked(uint32_t handle, XNetSocket& out);  // caller holds XNetMutex
void SetNonBlocking(uint32_t handle, bool non_blocking);
void SetBoundPort(uint32_t handle, uint16_t port);
void SetSendShutdownLocked(uint32_t handle, SendShutdown state);  // caller holds XNetMutex
// Removes the handle; returns its host socket (INVALID_SOCKET when absent).
// Caller holds XNetMutex.
uint64_t EraseSocketLocked(uint32_t handle);
// Every host socket, removed from the table. Caller holds XNetMutex.
std::vector<uint64_t> TakeAllSocketsLocked();
// Closes a host socket at once. A linger time-out the game set is dropped
// first: the host then closes gracefully in the background, delivering the
// bytes it took and then the end, as the lingering close would have. An
// abortive close (linger on, time-out 0) stays abortive.
void CloseHostSocket(uint64_t host);

// Receives into the guest buffers. A datagram socket takes one datagram (what
// the buffers cannot hold of it is lost) and its sender goes to `from`
// (16 bytes) and 16 to `from_length` where those are not 0. A stream socket
// takes only the bytes the buffers hold, the rest staying in the host socket
// for the next receive; `from` is not written (the peer is fixed). Returns the
// bytes delivered or -1 with *error set. Caller holds XNetMutex; never blocks.
// The guest memory is checked and written in one step under the memory lock,
// since the game may have freed it while the caller waited: memory that went
// is 10014, and a datagram taken for it is dropped.
int Receive(uint32_t handle, const XNetSocket& socket, const std::vector<GuestBuffer>& buffers, uint32_t from,
            uint32_t from_length, uint32_t* error);
// Sends, fanning a broadcast out as the instance mode needs; `to` is a
// 16-byte socket address or null (connected send). Returns the host result.
int SendDatagram(uint32_t handle, uint64_t host, const uint8_t* data, int length, const uint8_t* to);

// Sends as much of a stream's bytes as the host socket takes now; returns
// the bytes taken. *error is 0 when every byte went, 10035 when the host had
// no room for the rest, else the host's failure (the peer closed or reset).
uint32_t SendAvailable(uint64_t host, const uint8_t* data, uint32_t length, int flags, uint32_t* error);

// Waits up to 50 ms for the host socket to become readable (or writable).
void WaitReady(uint64_t host, bool write);

// True when [address, address + length) is guest memory the call may use; a
// length of 0 is always fine.
bool GuestRangeOk(uint32_t address, uint32_t length);
// A word the call writes for the game where `address` is not 0, checked and
// written under the memory lock; false when its memory went.
bool StoreOptional(uint32_t address, uint32_t value);
// Counts a call that found the game's memory gone; the log gets the first
// one and a line with the count at each power of ten.
void NoteMemoryGone(const char* call, uint32_t handle);
// The calls counted so far.
uint32_t MemoryGoneCount();

}  // namespace net
