// The sample title's threads meeting on kernel objects, written the way the
// translator writes guest code: arguments and a return address pushed on the
// guest stack, kernel imports called by ordinal, stdcall returns.
//
// The functions are exported by name; the host registers them and writes
// their guest addresses into the scenario block before the main function runs.
#include "tests/game/guest.h"
#include "tests/game/object_dpc.h"

namespace {

// Kernel ordinals used here.
enum : uint32_t {
  kKeCancelTimer = 97,
  kKeInitializeDpc = 107,
  kKeInitializeEvent = 108,
  kKeInitializeMutant = 110,
  kKeInitializeSemaphore = 112,
  kKeInitializeTimerEx = 113,
  kKeReleaseMutant = 131,
  kKeReleaseSemaphore = 132,
  kKeSetEvent = 145,
  kKeSetTimerEx = 150,
  kKeWaitForSingleObject = 159,
  kNtClose = 187,
  kNtWaitForMultipleObjectsEx = 235,
  kNtYieldExecution = 238,
  kPsCreateSystemThread = 254,
  kRtlEnterCriticalSection = 277,
  kRtlInitializeCriticalSection = 291,
  kRtlLeaveCriticalSection = 294,
};

// The scenario block: guest memory the host hands to the main function.
enum : uint32_t {
  kGo = 0x000,          // KEVENT, notification: releases the workers together
  kTimerDone = 0x010,   // KEVENT, notification: set by the DPC at its fifth run
  kFinished = 0x020,    // KSEMAPHORE: one count per finished worker
  kMutant = 0x040,      // KMUTANT
  kSection = 0x060,     // RTL_CRITICAL_SECTION
  kTimer = 0x080,       // KTIMER, periodic
  kDpc = 0x0B0,         // KDPC of the timer
  kSectionCount = 0x0D0,
  kMutantCount = 0x0D4,
  kDpcRuns = 0x0D8,
  kWorkerRoutine = 0x0DC,  // written by the host
  kDpcRoutine = 0x0E0,     // written by the host
  kInside = 0x0E4,         // threads inside the critical section now
  kMostInside = 0x0E8,     // the most ever seen inside at once
  kShortWait = 0x0EC,      // result of the wait with a short time-out
  kHandles = 0x100,        // four thread handles
  kShortTimeout = 0x110,   // i64 NT time-out, written by the host
  kLongTimeout = 0x118,    // i64, written by the host like the short one
  kDpcSystemHigh = 0x120,  // high half of the system time the DPC received
};

constexpr uint32_t kWorkers = 4;
constexpr uint32_t kIterations = 200;
constexpr uint32_t kReturnAddress = 0x00011FF0;

constexpr KernelCaller<kReturnAddress> Kernel;

volatile uint32_t* Field(uint8_t* base, uint32_t block, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(base + block + offset);
}

uint32_t WaitFor(X86Context& ctx, uint8_t* base, uint32_t block, uint32_t object, uint32_t timeout) {
  return Kernel(ctx, base, kKeWaitForSingleObject, block + object, 0, 0, 0, block + timeout);
}

}  // namespace

// void NTAPI Worker(block): takes the critical section and the mutant in
// turn, with a yield between each read and write of the shared counts, so
// that a lock that let two threads in would lose increments.
extern "C" __declspec(dllexport) void KoWorker(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 0);
  Kernel(ctx, base, kKeWaitForSingleObject, block + kGo, 0, 0, 0, 0);
  for (uint32_t i = 0; i < kIterations; ++i) {
    Kernel(ctx, base, kRtlEnterCriticalSection, block + kSection);
    const uint32_t inside = *Field(base, block, kInside) + 1;
    *Field(base, block, kInside) = inside;
    if (inside > *Field(base, block, kMostInside)) *Field(base, block, kMostInside) = inside;
    const uint32_t count = *Field(base, block, kSectionCount);
    Kernel(ctx, base, kNtYieldExecution);
    *Field(base, block, kSectionCount) = count + 1;
    *Field(base, block, kInside) = *Field(base, block, kInside) - 1;
    Kernel(ctx, base, kRtlLeaveCriticalSection, block + kSection);

    Kernel(ctx, base, kKeWaitForSingleObject, block + kMutant, 0, 0, 0, 0);
    const uint32_t mutant_count = *Field(base, block, kMutantCount);
    Kernel(ctx, base, kNtYieldExecution);
    *Field(base, block, kMutantCount) = mutant_count + 1;
    Kernel(ctx, base, kKeReleaseMutant, block + kMutant, 0, 0, 0);
  }
  Kernel(ctx, base, kKeReleaseSemaphore, block + kFinished, 0, 1, 0);
  ctx.eax = 0;
  ctx.esp += 8;
}

// void NTAPI Dpc(dpc, context = block, system argument 1, system argument 2)
extern "C" __declspec(dllexport) void KoDpc(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 1);
  *Field(base, block, kDpcSystemHigh) = Arg(ctx, base, 3);
  const uint32_t runs = *Field(base, block, kDpcRuns) + 1;
  *Field(base, block, kDpcRuns) = runs;
  if (runs == 5) Kernel(ctx, base, kKeSetEvent, block + kTimerDone, 0, 0);
  ctx.esp += 20;
}

// ULONG NTAPI Main(block): 0 when every meeting went as expected, otherwise
// the number of the step that failed.
extern "C" __declspec(dllexport) void KoMain(X86Context& ctx, uint8_t* base) {
  const uint32_t block = Arg(ctx, base, 0);
  auto fail = [&](uint32_t step) {
    ctx.eax = step;
    ctx.esp += 8;
  };
  Kernel(ctx, base, kKeInitializeEvent, block + kGo, 0, 0);
  Kernel(ctx, base, kKeInitializeEvent, block + kTimerDone, 0, 0);
  Kernel(ctx, base, kKeInitializeSemaphore, block + kFinished, 0, kWorkers);
  Kernel(ctx, base, kKeInitializeMutant, block + kMutant, 0);
  Kernel(ctx, base, kRtlInitializeCriticalSection, block + kSection);

  for (uint32_t i = 0; i < kWorkers; ++i) {
    if (Kernel(ctx, base, kPsCreateSystemThread, block + kHandles + 4 * i, 0, *Field(base, block, kWorkerRoutine),
               block, 0) != 0)
      return fail(1);
  }
  // Nobody can finish before the go: a short time-out expires.
  *Field(base, block, kShortWait) = WaitFor(ctx, base, block, kFinished, kShortTimeout);
  if (*Field(base, block, kShortWait) != 0x102) return fail(2);

  Kernel(ctx, base, kKeSetEvent, block + kGo, 0, 0);
  for (uint32_t i = 0; i < kWorkers; ++i)
    if (WaitFor(ctx, base, block, kFinished, kLongTimeout) != 0) return fail(3);
  if (Kernel(ctx, base, kNtWaitForMultipleObjectsEx, kWorkers, block + kHandles, 0, 0, 0, block + kLongTimeout) != 0)
    return fail(4);
  if (*Field(base, block, kSectionCount) != kWorkers * kIterations || *Field(base, block, kMostInside) != 1)
    return fail(5);
  if (*Field(base, block, kMutantCount) != kWorkers * kIterations) return fail(6);

  // A periodic timer of 10 ms whose DPC sets an event at its fifth run.
  Kernel(ctx, base, kKeInitializeDpc, block + kDpc, *Field(base, block, kDpcRoutine), block);
  Kernel(ctx, base, kKeInitializeTimerEx, block + kTimer, 1);
  const int64_t due = -100000;  // 10 ms
  if (Kernel(ctx, base, kKeSetTimerEx, block + kTimer, uint32_t(due), uint32_t(uint64_t(due) >> 32), 10,
             block + kDpc) != 0)
    return fail(7);
  if (WaitFor(ctx, base, block, kTimerDone, kLongTimeout) != 0) return fail(8);
  if (Kernel(ctx, base, kKeCancelTimer, block + kTimer) != 1) return fail(9);

  for (uint32_t i = 0; i < kWorkers; ++i)
    if (Kernel(ctx, base, kNtClose, *Field(base, block, kHandles + 4 * i)) != 0) return fail(10);
  ctx.eax = 0;
  ctx.esp += 8;
}

// --- Small routines for the host's tests of single exports ----------------

namespace {
enum : uint32_t {
  kExAllocatePoolWithTag = 15,
  kExFreePool = 17,
  kKeDelayExecutionThread = 99,
  kKeGetCurrentThread = 104,
  kKeSetTimer = 149,
  kKeStallExecutionProcessor = 151,
  kNtSuspendThread = 231,
  kPsTerminateSystemThread = 258,
};
}  // namespace

// ULONG NTAPI (x): returns x.
extern "C" __declspec(dllexport) void KoReturnArgument(X86Context& ctx, uint8_t* base) {
  ctx.eax = Arg(ctx, base, 0);
  ctx.esp += 8;
}

// VOID NTAPI (record, a2, a3), an APC routine: appends {a2, a3} to the
// record {count, pairs...}.
extern "C" __declspec(dllexport) void KoRecordApc(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 0);
  const uint32_t n = Read32(base, record);
  Write32(base, record + 4 + 8 * n, Arg(ctx, base, 1));
  Write32(base, record + 8 + 8 * n, Arg(ctx, base, 2));
  Write32(base, record, n + 1);
  ctx.eax = 0;
  ctx.esp += 16;
}

// VOID NTAPI (dpc, record, a1, a2), a DPC routine: appends {dpc, a1, a2} to
// the record {count, triples...}.
extern "C" __declspec(dllexport) void KoRecordDpc(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 1);
  const uint32_t n = Read32(base, record);
  Write32(base, record + 4 + 12 * n, Arg(ctx, base, 0));
  Write32(base, record + 8 + 12 * n, Arg(ctx, base, 2));
  Write32(base, record + 12 + 12 * n, Arg(ctx, base, 3));
  Write32(base, record, n + 1);
  ctx.eax = 0;
  ctx.esp += 20;
}

// ULONG NTAPI (record): writes its esp at entry, fs base and current
// KTHREAD to the record; returns 0x600D.
extern "C" __declspec(dllexport) void KoReport(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 0);
  Write32(base, record, ctx.esp);
  Write32(base, record + 4, ctx.fs_base);
  const uint32_t esp = ctx.esp;
  Write32(base, record + 8, Kernel(ctx, base, kKeGetCurrentThread));
  Write32(base, record + 12, ctx.esp - esp);  // 0 when the export popped only its return address
  ctx.eax = 0x600D;
  ctx.esp += 8;
}

// ULONG NTAPI (record): suspends itself through the pseudo-handle, then
// writes 1 to the record.
extern "C" __declspec(dllexport) void KoSuspendSelf(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 0);
  Kernel(ctx, base, kNtSuspendThread, 0xFFFFFFFE, record + 4);
  Write32(base, record, 1);
  ctx.eax = 0;
  ctx.esp += 8;
}

// ULONG NTAPI (record): an alertable delay for the i64 interval at
// record + 8; writes its status to the record.
extern "C" __declspec(dllexport) void KoAlertableDelay(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 0);
  Write32(base, record, Kernel(ctx, base, kKeDelayExecutionThread, 1, 1, record + 8));
  ctx.eax = 0;
  ctx.esp += 8;
}

// VOID NTAPI (status): ends its thread with the status.
extern "C" __declspec(dllexport) void KoTerminate(X86Context& ctx, uint8_t* base) {
  Kernel(ctx, base, kPsTerminateSystemThread, Arg(ctx, base, 0));
  ctx.eax = 0xBAD;  // never reached
  ctx.esp += 8;
}

// VOID NTAPI (a, b, c), an APC routine that leaves by calling a continuation,
// the way the game's C++ runtime enters a catch block: X86Resume travels up
// through the kernel's wait.
extern "C" __declspec(dllexport) void KoApcToContinuation(X86Context& ctx, uint8_t* base) {
  Push(ctx, base, kReturnAddress);
  x86_icall(ctx, base, 0x00011108);  // a continuation of the sample title: throws
  ctx.esp += 16;                     // never reached
}

// ULONG NTAPI (handle): an alertable wait on the handle whose APC leaves by
// X86Resume; returns 1 when the resume reached this frame's catch.
extern "C" __declspec(dllexport) void KoWaitLeftByResume(X86Context& ctx, uint8_t* base) {
  enum : uint32_t { kNtWaitForSingleObjectEx = 234 };
  const uint32_t handle = Arg(ctx, base, 0);
  const uint32_t esp = ctx.esp;
  uint32_t caught = 0;
  try {
    Kernel(ctx, base, kNtWaitForSingleObjectEx, handle, 1, 1, 0);
  } catch (X86Resume&) {
    caught = 1;
  }
  ctx.esp = esp;
  ctx.eax = caught;
  ctx.esp += 8;
}

// VOID NTAPI (dpc, counter, a1, a2), a DPC routine: adds 1 to the word at
// its context.
extern "C" __declspec(dllexport) void KoCountDpc(X86Context& ctx, uint8_t* base) {
  const uint32_t counter = Arg(ctx, base, 1);
  Write32(base, counter, Read32(base, counter) + 1);
  ctx.eax = 0;
  ctx.esp += 20;
}

// VOID NTAPI (dpc, record, a1, a2), the DPC routine of the timer at
// record + 0: first a wait with a zero time-out on that timer (one more at
// record + 20 when it answers 0), one more run at record + 12, then the
// microseconds of work at record + 32 (KeStallExecutionProcessor), then by
// the mode at record + 16: 0 arms the timer again for the due time at
// record + 4 with this DPC (KeSetTimer), 1 cancels it (KeCancelTimer), 2
// neither. The answer of the set or cancel goes to record + 24; record + 28
// holds the zero time-out.
extern "C" __declspec(dllexport) void KoTimerDpc(X86Context& ctx, uint8_t* base) {
  const uint32_t dpc = Arg(ctx, base, 0), record = Arg(ctx, base, 1);
  const uint32_t timer = Read32(base, record);
  if (Kernel(ctx, base, kKeWaitForSingleObject, timer, 0, 0, 0, record + 28) == 0)
    Write32(base, record + 20, Read32(base, record + 20) + 1);
  Write32(base, record + 12, Read32(base, record + 12) + 1);
  if (const uint32_t work = Read32(base, record + 32)) Kernel(ctx, base, kKeStallExecutionProcessor, work);
  const uint32_t mode = Read32(base, record + 16);
  if (mode == 0)
    Write32(base, record + 24,
            Kernel(ctx, base, kKeSetTimer, timer, Read32(base, record + 4), Read32(base, record + 8), dpc));
  else if (mode == 1)
    Write32(base, record + 24, Kernel(ctx, base, kKeCancelTimer, timer));
  ctx.eax = 0;
  ctx.esp += 20;
}

// VOID NTAPI (dpc, record, a1, a2), the DPC routine of a one-shot timer that
// destroys the object holding its KTIMER and KDPC: frees the pool block at
// record + 0, allocates a block of the size at record + 4 at once (the
// allocator may give the same memory back), makes a notification KTIMER at
// its start and writes its address to record + 8; one more run at record + 12.
extern "C" __declspec(dllexport) void KoFreeBlockDpc(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 1);
  Kernel(ctx, base, kExFreePool, Read32(base, record));
  const uint32_t block = Kernel(ctx, base, kExAllocatePoolWithTag, Read32(base, record + 4), 0x74736554);
  if (block != 0) Kernel(ctx, base, kKeInitializeTimerEx, block, 0);
  Write32(base, record + 8, block);
  Write32(base, record + 12, Read32(base, record + 12) + 1);
  ctx.eax = 0;
  ctx.esp += 20;
}

// VOID NTAPI (dpc, record, a1, a2), the DPC routine of a game object whose
// block holds its KTIMER and KDPC (the record: tests/game/object_dpc.h): one
// more run begun, its work, then (while the record says so) its action on
// its own timer and KDPC, one more action, more work, and one more run
// ended as its last write. Each stretch of work waits first until its go
// word is set, at most two seconds, then stalls for its microseconds: a
// thread that sets the word meets the routine there.
namespace {
namespace od = object_dpc;

void Work(X86Context& ctx, uint8_t* base, uint32_t go, uint32_t microseconds) {
  constexpr uint32_t kStep = 100, kMostSteps = 20'000;  // two seconds
  for (uint32_t step = 0; Read32(base, go) == 0 && step < kMostSteps; ++step)
    Kernel(ctx, base, kKeStallExecutionProcessor, kStep);
  if (microseconds) Kernel(ctx, base, kKeStallExecutionProcessor, microseconds);
}

void Bump(uint8_t* base, uint32_t address) { Write32(base, address, Read32(base, address) + 1); }
}  // namespace

extern "C" __declspec(dllexport) void KoObjectDpc(X86Context& ctx, uint8_t* base) {
  constexpr uint32_t kKeInsertQueueDpc = 119, kNtFreeVirtualMemory = 199, kMemRelease = 0x8000;
  const uint32_t dpc = Arg(ctx, base, 0), record = Arg(ctx, base, 1);
  const uint32_t timer = Read32(base, record + od::kTimer);
  Bump(base, record + od::kEntered);
  Work(ctx, base, record + od::kGoBefore, Read32(base, record + od::kWorkBefore));
  if (Read32(base, record + od::kOn) != 0) {
    const uint32_t due_low = Read32(base, record + od::kDue), due_high = Read32(base, record + od::kDue + 4);
    uint32_t answer = 0;
    bool called = true;
    switch (Read32(base, record + od::kAction)) {
      case od::kActArmAgain:
        answer = Kernel(ctx, base, kKeSetTimer, timer, due_low, due_high, dpc);
        break;
      case od::kActMakeAnew: {
        // The game's start-up helper, called again to go on ticking.
        const uint32_t routine = Read32(base, dpc + 12);
        Kernel(ctx, base, kKeInitializeDpc, dpc, routine, record);
        Kernel(ctx, base, kKeInitializeTimerEx, timer, 0);
        answer = Kernel(ctx, base, kKeSetTimer, timer, due_low, due_high, dpc);
        break;
      }
      case od::kActCancelOwn:
        answer = Kernel(ctx, base, kKeCancelTimer, timer);
        break;
      case od::kActFreeBlock: {
        const uint32_t block = Read32(base, record + od::kBlock);
        const uint32_t kind = Read32(base, record + od::kFreeKind);
        if (kind == od::kFreePool) {
          Kernel(ctx, base, kExFreePool, block);
        } else if (kind == od::kFreePage) {
          Write32(base, record + od::kCells, block);
          Write32(base, record + od::kCells + 4, 0);
          answer = Kernel(ctx, base, kNtFreeVirtualMemory, record + od::kCells, record + od::kCells + 4, kMemRelease);
        }
        break;
      }
      case od::kActInsertOwn:
        // Once: on every run it would hold the console's threads for ever.
        called = Read32(base, record + od::kEntered) == 1;
        if (called) answer = Kernel(ctx, base, kKeInsertQueueDpc, dpc, 0, 0);
        break;
      default:
        break;
    }
    if (called) Write32(base, record + od::kAnswer, answer);
  }
  Bump(base, record + od::kActed);
  Work(ctx, base, record + od::kGoAfter, Read32(base, record + od::kWorkAfter));
  Bump(base, record + od::kReturned);
  ctx.eax = 0;
  ctx.esp += 20;
}

// --- Routines of the dispatch-level cases ---------------------------------

namespace {
// Takes the game's own spin lock word the way the game's code does: an
// interlocked exchange, then a spin until it is free. A word held longer
// than two seconds is given up on, so that a host that lets a DPC meet a
// raised thread's lock ends the case instead of hanging it.
bool TakeLockWord(X86Context& ctx, uint8_t* base, uint32_t word) {
  constexpr uint32_t kStep = 10, kMostSteps = 200'000;  // two seconds
  auto* cell = reinterpret_cast<uint32_t*>(base + word);
  for (uint32_t step = 0; step < kMostSteps; ++step) {
    if (__atomic_exchange_n(cell, 1u, __ATOMIC_ACQUIRE) == 0) return true;
    Kernel(ctx, base, kKeStallExecutionProcessor, kStep);
  }
  return false;
}
}  // namespace

// VOID NTAPI (dpc, record, a1, a2), a DPC routine that shares a spin lock
// word with a thread of the game: the record holds {lock word, runs, runs
// that found the word held, runs that gave up on it}.
extern "C" __declspec(dllexport) void KoLockWordDpc(X86Context& ctx, uint8_t* base) {
  const uint32_t record = Arg(ctx, base, 1);
  auto* word = reinterpret_cast<uint32_t*>(base + record);
  if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != 0) Write32(base, record + 8, Read32(base, record + 8) + 1);
  if (TakeLockWord(ctx, base, record)) {
    Write32(base, record + 4, Read32(base, record + 4) + 1);
    __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
  } else {
    Write32(base, record + 12, Read32(base, record + 12) + 1);
  }
  ctx.eax = 0;
  ctx.esp += 20;
}

// VOID NTAPI (dpc, record, a1, a2), a DPC routine that queues its own KDPC
// again on every run until the word at record + 0 is set (by another
// timer's DPC); one more run at record + 4.
extern "C" __declspec(dllexport) void KoRequeueDpc(X86Context& ctx, uint8_t* base) {
  constexpr uint32_t kKeInsertQueueDpc = 119;
  const uint32_t dpc = Arg(ctx, base, 0), record = Arg(ctx, base, 1);
  if (Read32(base, record) == 0) Kernel(ctx, base, kKeInsertQueueDpc, dpc, 0, 0);
  Write32(base, record + 4, Read32(base, record + 4) + 1);
  ctx.eax = 0;
  ctx.esp += 20;
}

// VOID NTAPI (dpc, record, a1, a2), a DPC routine that takes another KDPC
// (at record + 0) out of the queue: the answer of KeRemoveQueueDpc at
// record + 4, one more run at record + 8.
extern "C" __declspec(dllexport) void KoRemoveDpc(X86Context& ctx, uint8_t* base) {
  constexpr uint32_t kKeRemoveQueueDpc = 137;
  const uint32_t record = Arg(ctx, base, 1);
  Write32(base, record + 4, Kernel(ctx, base, kKeRemoveQueueDpc, Read32(base, record)));
  Write32(base, record + 8, Read32(base, record + 8) + 1);
  ctx.eax = 0;
  ctx.esp += 20;
}
