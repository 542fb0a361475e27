#pragma once
// What the plain calls need of the pending overlapped receives and sends.
#include <cstdint>
#include <functional>

namespace net {

// Completes every pending receive and send of the handle as cancelled
// (status 995, the bytes sent so far, event signalled) and drops it. Caller
// holds XNetMutex.
void CancelPendingLocked(uint32_t handle);
// True while overlapped sends of the handle wait for the host to take them.
// Caller holds XNetMutex.
bool SendsQueuedLocked(uint32_t handle);
// Drops every pending receive and send without touching the guest. Caller
// holds XNetMutex.
void DropAllPendingLocked();

// A send on a stream socket in the guest's mode; 10058 once the game shut
// its send side. A non-blocking socket takes
// what the host takes now (10035 when nothing). A blocking one waits for
// room, outside every lock and looking its handle up each time, until every
// byte is sent; the overlapped sends still pending on the socket go first.
// `bytes(n)` gives the data from byte n on, null when the game's memory is
// gone. False with *error set (a peer that closes or resets mid-send is an
// error, whatever went before it).
bool SendStream(uint32_t handle, uint32_t length, int flags, const std::function<const uint8_t*(uint32_t)>& bytes,
                uint32_t* sent, uint32_t* error);

}  // namespace net
