#pragma once
// What the timer and DPC tests share: the exports' ordinals, a new KTIMER,
// waits until the timer and "dpc" threads are done with what came before,
// and a test run in a child process of its own.
#include <cstdint>

#include "runtime/x86.h"
#include "tests/game/object_dpc.h"

namespace test {

namespace od = object_dpc;

enum : uint32_t {
  kExAllocatePoolWithTag = 15,
  kExFreePool = 17,
  kHalGetInterruptVector = 44,
  kKeCancelTimer = 97,
  kKeConnectInterrupt = 98,
  kKeDelayExecutionThread = 99,
  kKeDisconnectInterrupt = 100,
  kKeInitializeDpc = 107,
  kKeInitializeEvent = 108,
  kKeInitializeInterrupt = 109,
  kKeInitializeTimerEx = 113,
  kKeInsertQueueDpc = 119,
  kKeRemoveQueueDpc = 137,
  kKeSetEvent = 145,
  kKeSetTimer = 149,
  kKeSetTimerEx = 150,
  kKeSynchronizeExecution = 153,
  kKeWaitForSingleObject = 159,
  kNtAllocateVirtualMemory = 184,
  kNtCancelTimer = 185,
  kNtClose = 187,
  kNtCreateEvent = 189,
  kNtCreateTimer = 194,
  kNtFreeVirtualMemory = 199,
  kNtSetTimerEx = 229,
  kObReferenceObjectByHandle = 246,
};


// A page of its own through the game's allocation export, and its release:
// the page is gone afterwards, so a late touch by the host faults.
struct Pages {
  uint32_t cells;  // base and size words for the exports

  Pages();
  uint32_t Allocate(X86Context& ctx);
  void Free(X86Context& ctx, uint32_t page);
};

// A KTIMER of the type (0 notification, 1 synchronization) in a block of its own.
uint32_t NewTimer(X86Context& ctx, uint32_t type);

// The timer thread takes one expiry at a time in deadline order: once a
// timer due at once has released its waiter, every earlier expiry is over.
void FlushTimers(X86Context& ctx);

// A DPC queued behind the others, and the wait until it ran: every DPC
// queued before it is done with by then.
void DrainDpcs(X86Context& ctx);

// Runs a test of this program (a disabled one) in a process of its own,
// with an environment variable set for it (none for a null name): a host
// fault there fails this test instead of ending the program.
void RunInChild(const char* test, const wchar_t* variable = nullptr, const wchar_t* value = nullptr);

}  // namespace test
