#pragma once
// Kernel timers: one host thread sleeps until the earliest deadline, then
// re-arms a periodic timer, has the timer's DPC run, signals the timer and
// queues its APC.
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
// arming. The due time is an NT time-out; a period below 1 ms fires once.
void SetTimer(const ObjectRef& timer, int64_t due_time, int32_t period, uint32_t dpc,
              const ThreadRef& apc_thread, uint32_t apc_routine, uint32_t apc_context);
// Disarms; true when the timer was armed. The state is left alone.
bool CancelTimer(const Object& timer);
// The timer thread's body; never returns.
[[noreturn]] void TimerThread();

}  // namespace kernel
