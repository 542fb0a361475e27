#pragma once
// Signal states and blocking waits of kernel objects, all under one
// process-wide dispatcher mutex.
//
// Lock order: the dispatch level (kernel/dispatch_level.h) comes first; a
// hold of the memory lock (GuestMemoryGuard, or a free's
// exclusive hold) comes before the dispatcher mutex, never under it. A state
// change mirrors the state into the object's header in guest memory, and a
// change that comes late (a timer's expiry, a wait that ends) checks and
// writes the header in one step under that hold. Nothing that holds the
// dispatcher mutex waits for the memory lock, so a free may take the
// dispatcher mutex (to unbind an object) while it holds the memory lock, and
// a free waiting for its turn (which under Wine holds back new shared holds)
// never waits for a holder of the dispatcher mutex.
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel/objects.h"

namespace kernel {

constexpr uint32_t kStatusWait0 = 0x00000000;
constexpr uint32_t kStatusUserApc = 0x000000C0;
constexpr uint32_t kStatusTimeout = 0x00000102;
constexpr uint32_t kStatusSemaphoreLimitExceeded = 0xC0000047;
constexpr uint32_t kStatusMutantNotOwned = 0xC0000046;

// An NT time-out meaning "wait forever" (the exports pass it for a null pointer).
constexpr int64_t kNoTimeout = std::numeric_limits<int64_t>::max();

HostMutex& DispatcherLock();

// Both require the dispatcher mutex to be held by the caller. SetSignalState
// mirrors the state into a bound header that is still guest memory; a
// timer's expiry and a wait that ends hold the memory lock around it (taken
// first), so that the check and the write are one step.
void SetSignalState(Object& object, int32_t state);
void WakeAllWaiters();
// Wakes the waits registered on one object.
void NotifyObjectWaiters(Object& object);

// A timer's expiry, as on the console: the timer is signalled, and each
// wait registered on it that the signal satisfies is satisfied at once (one,
// for a synchronization timer). Its header is written only at the end of the
// pass (kernel/timers.h); the waits, which look at timers at the dispatch
// level, go on only then. Requires the dispatcher mutex, and the memory lock
// taken before it.
void SignalExpiredTimer(Object& timer);

// These take the dispatcher mutex themselves and return the state before the call.
int32_t SignalObject(Object& object);
int32_t ResetObject(Object& object);
int32_t PulseObject(Object& object);
int32_t ReleaseSemaphoreObject(Object& object, int32_t count, uint32_t& status);
int32_t ReleaseMutantObject(Object& object, uint32_t& status);

// The calling thread's owner identity: its KTHREAD address, 1 on a host
// thread without a kernel thread.
uint32_t CurrentOwnerIdentity();

// Blocks until the objects satisfy the wait, the time-out passes or, for an
// alertable wait, user APCs are delivered. Empty entries never satisfy a
// wait-all and are skipped by a wait-any. Returns the satisfied index
// (wait-any), 0 (wait-all), kStatusTimeout or kStatusUserApc.
//
// APC delivery runs guest code, which may leave by X86Resume without
// unwinding this frame; the object references are released before that.
uint32_t WaitForObjects(std::vector<ObjectRef> objects, bool wait_all, int64_t timeout, bool alertable);

// Deadline on the steady clock (SteadyNanoseconds, kernel/clock.h) of an NT time-out (negative relative,
// otherwise absolute NT system time).
int64_t TimeoutDeadline(int64_t timeout);

}  // namespace kernel
