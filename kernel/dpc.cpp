#include "kernel/dpc.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

#include "host/log.h"
#include "kernel/clock.h"
#include "kernel/dispatch_level.h"
#include "kernel/guest_check.h"
#include "kernel/host_sync.h"
#include "kernel/threads.h"
#include "kernel/timers.h"
#include "runtime/runtime.h"

namespace kernel {
namespace {

struct DpcRecord {
  uint64_t ticket;
  uint32_t dpc;
  uint32_t argument1;
  uint32_t argument2;
};

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Guarded by the dispatch level. The game may free a KDPC the moment
// KeRemoveQueueDpc answers 1, or once the wait on its timer ends, from a
// thread that holds nothing: every touch of a KDPC is checked and done under
// the memory hold. Every queued record holds its KDPC's Inserted byte: there
// is at most one for a KDPC, and clearing the byte takes the record out.
struct DpcQueue {
  std::deque<DpcRecord> records;  // in ticket order
  uint64_t next_ticket = 1;
  uint64_t pass = 0;    // the pass the "dpc" thread is in, 0 between passes
  uint64_t passes = 0;  // passes begun
  bool started = false;
  // When the "dpc" thread, between passes, wakes next: the earliest
  // deadline, or at once. Written under the dispatch level, read by the
  // sleeping thread.
  std::atomic<int64_t> sleep_until{kNever};
};

DpcQueue& Queue() {
  static DpcQueue& queue = *new DpcQueue;
  return queue;
}

// The "dpc" thread's sleep between passes. The host's slim-lock condition
// variable: the standard library's timed wait under Wine wakes a period late
// now and then, and a periodic timer would drift with it.
struct Sleep {
  HostMutex mutex;
  HostConditionVariable cv;
  bool woken = false;
};

Sleep& TheSleep() {
  static Sleep& sleep = *new Sleep;
  return sleep;
}

thread_local bool t_dpc_thread = false;

// Guest data can repeat these lines without end: past the first few they are
// only counted.
constexpr uint32_t kLoggedLines = 8;
std::atomic<uint32_t> g_dropped{0};

void LogDropped(uint32_t dpc, const char* what) {
  const uint32_t n = g_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= kLoggedLines)
    Log(LogWarning, "dpc: %08X %s%s", dpc, what, n == kLoggedLines ? " (further ones are counted, not logged)" : "");
}

bool Queued(const DpcQueue& queue, uint32_t dpc) {
  return std::any_of(queue.records.begin(), queue.records.end(), [dpc](const DpcRecord& r) { return r.dpc == dpc; });
}

// Claims the KDPC's Inserted byte and writes the system arguments into it.
// Nothing is written unless the answer is Queued.
enum class Claim { Queued, Refused, NotGuestMemory };
Claim WriteArguments(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  GuestMemoryGuard guard;
  if (!IsGuestRangeValid(dpc, kDpcSize)) return Claim::NotGuestMemory;
  if (LoadGuest8(dpc + kDpcInserted) != 0) return Claim::Refused;
  StoreGuest8(dpc + kDpcInserted, 1);
  WriteGuest32(dpc + kDpcSystemArgument1, argument1);
  WriteGuest32(dpc + kDpcSystemArgument2, argument2);
  return Claim::Queued;
}

// Appends a record whose arguments are written; returns its ticket.
uint64_t Append(DpcQueue& queue, uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  const uint64_t ticket = queue.next_ticket++;
  queue.records.push_back(DpcRecord{ticket, dpc, argument1, argument2});
  WakeDpcThreadBy(0);
  return ticket;
}

// Until a pass is due: a DPC was queued, or the earliest deadline came.
void SleepUntilDue(DpcQueue& queue) {
  Sleep& sleep = TheSleep();
  std::unique_lock<HostMutex> lock(sleep.mutex);
  for (;;) {
    if (sleep.woken) {
      sleep.woken = false;
      return;
    }
    const int64_t left = queue.sleep_until.load() - int64_t(SteadyNanoseconds());
    if (left <= 0) return;
    sleep.cv.wait_for(lock, left);
  }
}

// Runs the first queued DPC. Its routine and context are read now, never
// after the call: the routine may free the KDPC, or queue it again (Inserted
// is cleared first).
void RunFirst(DpcQueue& queue, X86Context& ctx) {
  const DpcRecord record = queue.records.front();
  queue.records.pop_front();
  uint32_t routine = 0, context = 0;
  bool present;
  {
    GuestMemoryGuard guard;
    present = IsGuestRangeValid(record.dpc, kDpcSize);
    if (present) {
      StoreGuest8(record.dpc + kDpcInserted, 0);
      routine = ReadGuest32(record.dpc + kDpcDeferredRoutine);
      context = ReadGuest32(record.dpc + kDpcDeferredContext);
    }
  }
  if (!present) LogDropped(record.dpc, "went before its routine ran; skipped");
  if (routine == 0) return;
  const uint32_t args[] = {record.dpc, context, record.argument1, record.argument2};
  x86_call(ctx, routine, args, 4);
  RestoreCallbackLevel(kDispatchLevel);
}

}  // namespace

void InitializeDpc(uint32_t dpc, uint32_t routine, uint32_t context) {
  DispatchLevelCall level;
  const bool queued = Queued(Queue(), dpc);
  GuestMemoryGuard guard;
  if (!IsGuestRangeValid(dpc, kDpcSize)) return;
  __builtin_memset(GuestBase + dpc, 0, kDpcSize);
  StoreGuest16(dpc, 19);
  StoreGuest8(dpc + kDpcInserted, queued ? 1 : 0);
  WriteGuest32(dpc + kDpcDeferredRoutine, routine);
  WriteGuest32(dpc + kDpcDeferredContext, context);
}

bool InsertQueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  DispatchLevelCall level;
  if (WriteArguments(dpc, argument1, argument2) != Claim::Queued) return false;
  Append(Queue(), dpc, argument1, argument2);
  return true;
}

uint8_t RemoveQueueDpc(uint32_t dpc) {
  DispatchLevelCall level;
  uint8_t inserted;
  {
    GuestMemoryGuard guard;
    if (!IsGuestRangeValid(dpc, kDpcSize)) return 0;
    inserted = LoadGuest8(dpc + kDpcInserted);
    StoreGuest8(dpc + kDpcInserted, 0);
  }
  // Set, Inserted means the record is still queued.
  if (inserted) std::erase_if(Queue().records, [dpc](const DpcRecord& r) { return r.dpc == dpc; });
  return inserted;
}

uint64_t QueueTimerDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  switch (WriteArguments(dpc, argument1, argument2)) {
    case Claim::Queued:
      return Append(Queue(), dpc, argument1, argument2);
    case Claim::Refused:
      // Inserted by the game: it runs once, when that record comes.
      return 0;
    case Claim::NotGuestMemory:
      break;
  }
  LogDropped(dpc, "is not a readable KDPC; dropped");
  return 0;
}

bool DropQueuedDpc(uint64_t ticket) {
  DpcQueue& queue = Queue();
  auto it = std::find_if(queue.records.begin(), queue.records.end(),
                         [ticket](const DpcRecord& r) { return r.ticket == ticket; });
  if (it == queue.records.end()) return false;
  {
    GuestMemoryGuard guard;
    if (IsGuestRangeValid(it->dpc, kDpcSize)) StoreGuest8(it->dpc + kDpcInserted, 0);
  }
  queue.records.erase(it);
  return true;
}

uint64_t CurrentPass() { return Queue().pass; }

void WakeDpcThreadBy(int64_t deadline) {
  DpcQueue& queue = Queue();
  if (!queue.started) {
    // Without the thread nothing runs; the next call tries again.
    queue.started = StartHostThread("dpc", [](X86Context& ctx) { RunDpcs(ctx); }) != nullptr;
    if (!queue.started) Log(LogError, "dpc: the \"dpc\" thread could not be created");
  }
  // In a pass, the pass sees the new work before it ends.
  if (queue.pass != 0 || deadline >= queue.sleep_until.load()) return;
  queue.sleep_until.store(deadline);
  Sleep& sleep = TheSleep();
  {
    std::lock_guard<HostMutex> lock(sleep.mutex);
    sleep.woken = true;
  }
  sleep.cv.notify_one();
}

bool OnDpcThread() { return t_dpc_thread; }

void RunDpcs(X86Context& ctx) {
  DpcQueue& queue = Queue();
  t_dpc_thread = true;
  const uint32_t kpcr = CurrentThread()->kpcr;
  for (;;) {
    SleepUntilDue(queue);
    EnterDispatchLevelAhead();
    queue.pass = ++queue.passes;
    StoreGuest8(kpcr + kKpcrIrql, kDispatchLevel);
    ExpireDueTimers(queue.pass);
    while (!queue.records.empty()) {
      RunFirst(queue, ctx);
      ExpireDueTimers(queue.pass);
    }
    EndTimerPass();
    queue.pass = 0;
    queue.sleep_until.store(EarliestDeadline());
    StoreGuest8(kpcr + kKpcrIrql, 0);
    LeaveDispatchLevel();
  }
}

}  // namespace kernel
