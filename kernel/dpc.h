#pragma once
// Deferred procedure calls: run one at a time, in queue order, on the "dpc"
// thread.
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

// What a timer's expiry waits for: the DPC's ticket, 0 when nothing will run
// it (the KDPC is not guest memory, or there is no thread). `own` is false
// when the KDPC was queued already and the ticket is that earlier one's.
// A routine that queues its own KDPC again goes on under the same ticket:
// on the console that run comes before any thread could.
struct TimerDpc {
  uint64_t ticket = 0;
  bool own = false;
};
// A timer's expiry queues its DPC as KeInsertQueueDpc does (Inserted set, the
// system arguments written), and starts the "dpc" thread on first use. A
// KDPC queued already stays queued once, with its own arguments.
TimerDpc QueueTimerDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// Blocks until the "dpc" thread is done with the ticket's DPC: its routine
// has returned, the KDPC had gone and nothing ran, or the DPC was taken out
// of the queue. Never called on the "dpc" thread itself.
void WaitForDpc(uint64_t ticket);
// Takes a DPC out of the queue before it starts, clearing Inserted; false
// when it has started already (or is not queued).
bool DropQueuedDpc(uint64_t ticket);
// True on the "dpc" thread, inside a DPC routine.
bool OnDpcThread();

// KeInsertQueueDpc: sets Inserted and queues the DPC; false, and nothing
// queued, when Inserted was already set (or the KDPC is not guest memory).
bool InsertQueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// KeRemoveQueueDpc: clears Inserted and returns its former value. When it was
// set, the queued DPC goes with it (whoever queued it): the "dpc" thread
// never touches that KDPC for it again, so the game may free it at once.
// Off the "dpc" thread, while the KDPC's routine runs, it is decided the
// moment the routine has returned (with the runs it queued of itself).
uint8_t RemoveQueueDpc(uint32_t dpc);
// The KeRemoveQueueDpc calls waiting for a routine to return (tests meet a
// routine with one).
uint32_t WaitingRemovals();

// The body of the "dpc" thread; never returns.
[[noreturn]] void RunDpcs(X86Context& ctx);

}  // namespace kernel
