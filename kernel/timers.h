#pragma once
// Kernel timers, expired by the "dpc" thread in its passes (kernel/dpc.h)
// as the console does: a due timer is signalled and the waits it satisfies
// are satisfied, a periodic one is armed again, its DPC is queued and runs
// in the same pass, and its APC is queued. Every call takes the dispatch
// level, so it comes wholly before or wholly after a pass.
//
// A KTIMER is its address: one host object per address, whose state a new
// KeInitializeTimerEx rewrites.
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
// earlier arming; true when there was one. `previous_state`, when given,
// receives the state just before. The due time is an NT time-out; a period
// below 1 ms fires once.
bool SetTimer(const ObjectRef& timer, int64_t due_time, int32_t period, uint32_t dpc,
              const ThreadRef& apc_thread, uint32_t apc_routine, uint32_t apc_context,
              int32_t* previous_state = nullptr);
// Disarms; true when the timer was armed. The state is left alone. Off the
// "dpc" thread no expiry of the timer runs once it has returned, as no pass
// does. A DPC that cancels a timer whose expiry queued its DPC behind it in
// the same pass takes that DPC out as well.
bool CancelTimer(const Object& timer);
// KeInitializeTimerEx of an address that holds this timer already: it is
// the same timer, now disarmed, not signalled and of the type given.
void ReinitializeTimer(Object& timer, bool notification);

// --- For the "dpc" thread; it holds the dispatch level -------------------

// Expires the timers that are due, but for those armed in this pass: they
// come in the next one at the soonest, so that a DPC that arms its timer in
// the past, or outlasts its period, lets the threads in between passes.
void ExpireDueTimers(uint64_t pass);
// The end of a pass: the signals of its expiries reach the headers (where
// the blocks still hold the timers). On the console no thread runs while a
// DPC does, so no thread sees a header signalled before then.
void EndTimerPass();
// The earliest deadline of an armed timer (steady clock, ns), or the
// largest value when none is armed.
int64_t EarliestDeadline();

}  // namespace kernel
