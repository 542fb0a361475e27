#pragma once
// Kernel timers: one host thread sleeps until the earliest deadline, then
// expires the timer as the console does: it re-arms a periodic timer,
// signals the timer, runs its DPC, lets the waits the signal satisfied go
// on, and queues its APC.
//
// A KTIMER is its address: one host object per address, whose state a new
// KeInitializeTimerEx rewrites. On the console no thread runs while an
// expiry does, so a call from any thread but the "dpc" one on a timer whose
// expiry runs comes once that expiry has ended, DPC included; the timer
// thread serves such calls before it starts the next expiry, so each waits
// for one expiry at most. On the "dpc" thread (the expiry's DPC itself, or a
// DPC queued ahead of it) nothing waits.
#include <cstdint>
#include <memory>

#include "kernel/objects.h"
#include "kernel/threads.h"

namespace kernel {

// KTIMER field offsets.
constexpr uint32_t kTimerDpc = 32;
constexpr uint32_t kTimerPeriod = 36;
constexpr uint32_t kTimerSize = 40;

// Arms (or re-arms) a timer: clears its state, writes its KTIMER's DPC and
// period words (where the block still holds the timer) and replaces any
// earlier arming; true when there was one. `previous_state`, when given, receives
// the state just before. The due time is an NT time-out; a period below
// 1 ms fires once.
bool SetTimer(const ObjectRef& timer, int64_t due_time, int32_t period, uint32_t dpc,
              const ThreadRef& apc_thread, uint32_t apc_routine, uint32_t apc_context,
              int32_t* previous_state = nullptr);
// Disarms; true when the timer was armed (also by the DPC of an expiry it
// waited for). The state is left alone. No expiry of the timer runs once it
// has returned, and none starts after. On the "dpc" thread it cannot wait
// for the expiry whose DPC may be the caller, and takes that expiry's DPC
// out of the queue instead when it has not started.
bool CancelTimer(const Object& timer);
// KeInitializeTimerEx of an address that holds this timer already: it is
// the same timer, now disarmed, not signalled and of the type given.
void ReinitializeTimer(Object& timer, bool notification);
// The timer thread's body; never returns.
[[noreturn]] void TimerThread();

}  // namespace kernel
