#pragma once
// Deferred procedure calls and the "dpc" thread, which also expires the
// timers (kernel/timers.h). It works in passes, as the console's DPC level
// does: holding the dispatch level (kernel/dispatch_level.h) it expires the
// timers that are due, then runs the queued DPCs one at a time in queue
// order, expiring the timers that came due between two of them, until the
// queue is empty. No timer or DPC call of another thread, and no wait on a
// timer, comes in the middle of a pass.
#include <cstdint>

#include "runtime/x86.h"

namespace kernel {

// KDPC field offsets.
constexpr uint32_t kDpcInserted = 2;
constexpr uint32_t kDpcDeferredRoutine = 12;
constexpr uint32_t kDpcDeferredContext = 16;
constexpr uint32_t kDpcSystemArgument1 = 20;
constexpr uint32_t kDpcSystemArgument2 = 24;
constexpr uint32_t kDpcSize = 28;

// KeInitializeDpc. A KDPC is its address: made anew while it is queued, it
// stays queued (once) and runs with its new routine and context.
void InitializeDpc(uint32_t dpc, uint32_t routine, uint32_t context);
// KeInsertQueueDpc: sets Inserted and queues the DPC; false, and nothing
// queued, when Inserted was already set (or the KDPC is not guest memory).
bool InsertQueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// KeRemoveQueueDpc: clears Inserted and returns its former value; when it
// was set, the queued DPC goes with it (whoever queued it), so that the game
// may free the KDPC at once.
uint8_t RemoveQueueDpc(uint32_t dpc);

// --- For the timers; the caller holds the dispatch level -----------------

// A timer's expiry queues its DPC as KeInsertQueueDpc does (Inserted set,
// the system arguments written): the ticket of its record, 0 when nothing
// was queued (queued already, or not guest memory).
uint64_t QueueTimerDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// Takes a queued DPC out before it starts, clearing Inserted; false when it
// is not queued (any more).
bool DropQueuedDpc(uint64_t ticket);
// The pass the "dpc" thread is in, 0 between passes.
uint64_t CurrentPass();
// Starts the "dpc" thread on first use, and wakes it between passes when it
// would sleep past `deadline` (steady clock, ns; 0 for now).
void WakeDpcThreadBy(int64_t deadline);

// True on the "dpc" thread.
bool OnDpcThread();

// The body of the "dpc" thread; never returns.
[[noreturn]] void RunDpcs(X86Context& ctx);

}  // namespace kernel
