#pragma once
// What closesocket needs of the pending overlapped receives.
#include <cstdint>

namespace net {

// Completes every pending receive of the handle as cancelled (0 bytes,
// status 995, event signalled) and drops it. Caller holds XNetMutex.
void CancelPendingReceivesLocked(uint32_t handle);
// Drops every pending receive without touching the guest. Caller holds XNetMutex.
void DropAllPendingReceivesLocked();

}  // namespace net
