#pragma once
// Kernel timers: one host thread sleeps until the earliest deadline, then
// expires the timer as the console does: it re-arms a periodic timer,
// signals the timer, runs its DPC, lets the waits the signal satisfied go
// on, and queues its APC.
#include <cstdint>
#include <memory>

#include "kernel/objects.h"
#include "kernel/threads.h"

namespace kernel {

// KTIMER field offsets.
constexpr uint32_t kTimerDpc = 32;
constexpr uint32_t kTimerPeriod = 36;
constexpr uint32_t kTimerSize = 40;

// Arms (or re-arms) a timer: clears its state and replaces any earlier
// arming; true when there was one. The due time is an NT time-out; a period
// below 1 ms fires once. Never waits for an expiry of the timer that runs
// (the caller may be its DPC, or a thread that DPC waits for).
bool SetTimer(const ObjectRef& timer, int64_t due_time, int32_t period, uint32_t dpc,
              const ThreadRef& apc_thread, uint32_t apc_routine, uint32_t apc_context);
// Disarms; true when the timer was armed, also by the DPC of an expiry it
// met. The state is left alone. Returns once no expiry of the timer runs,
// and none starts after: it waits for the one expiry it met at most,
// whatever that expiry's DPC arms. On the "dpc" thread it cannot wait for
// the expiry whose DPC may be the caller, and takes that expiry's DPC out of
// the queue instead when it has not started.
bool CancelTimer(const Object& timer);
// The timer thread's body; never returns.
[[noreturn]] void TimerThread();

}  // namespace kernel
