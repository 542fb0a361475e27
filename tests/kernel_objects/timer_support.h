#pragma once
// What the timer and DPC tests share: the exports' ordinals, a new KTIMER,
// the test thread at DISPATCH_LEVEL, waits until the "dpc" thread is done
// with what came before, and a test run in a child process of its own.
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
  kKeRaiseIrqlToDpcLevel = 129,
  kKeRemoveQueueDpc = 137,
  kKeSetEvent = 145,
  kKeSetTimer = 149,
  kKeSetTimerEx = 150,
  kKeSynchronizeExecution = 153,
  kKeWaitForSingleObject = 159,
  kKfLowerIrql = 161,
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

// The calling thread at DISPATCH_LEVEL until Lower, as the game raises its
// level: DPCs and timer expiries wait meanwhile, as on the console.
class Raised {
 public:
  explicit Raised(X86Context& ctx);
  void Lower();

 private:
  X86Context& ctx_;
  uint32_t previous_;
};

// Until `count` threads are in line for the dispatch level (at most 20 s): a
// call made on another thread then surely met what holds it, a DPC run or a
// raised thread.
bool InLine(uint32_t count);

// A KTIMER of the type (0 notification, 1 synchronization) in a block of its own.
uint32_t NewTimer(X86Context& ctx, uint32_t type);

// A timer due at once, waited for: once its waiter goes on, every earlier
// expiry is over (a pass expires every timer that is due, in deadline order).
void FlushTimers(X86Context& ctx);

// A DPC queued behind the others, and the wait until it ran: every DPC
// queued before it is done with by then.
void DrainDpcs(X86Context& ctx);

// Runs a test of this program (a disabled one) in a process of its own,
// with an environment variable set for it (none for a null name): a host
// fault there fails this test instead of ending the program.
void RunInChild(const char* test, const wchar_t* variable = nullptr, const wchar_t* value = nullptr);

}  // namespace test
