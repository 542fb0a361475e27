#include "kernel/dpc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace kernel {
namespace {

struct DpcRecord {
  uint64_t ticket;
  uint32_t dpc;
  uint32_t argument1;
  uint32_t argument2;
};

// The game may free a KDPC the moment KeRemoveQueueDpc answers 1, or the
// moment the wait on its timer ends. So every touch of a KDPC happens under
// the DPC mutex (which orders the "dpc" thread's take-over of a record
// against KeRemoveQueueDpc) and, inside it, checked under the memory lock.
// Every queued record holds its KDPC's Inserted byte: there is at most one
// for a KDPC, and clearing the byte takes the record out.
struct DpcQueue {
  std::mutex mutex;
  std::condition_variable queued;
  std::condition_variable finished_one;  // a record ran or left the queue
  std::deque<DpcRecord> records;         // in ticket order
  uint64_t next_ticket = 1;
  uint64_t running = 0;  // the ticket whose routine the "dpc" thread runs, 0 for none
  bool started = false;
};

DpcQueue& Queue() {
  static DpcQueue queue;
  return queue;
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

// Claims the KDPC's Inserted byte and writes the system arguments into it.
// Nothing is written unless the answer is Queued. Caller holds the DPC mutex.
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

// Appends a record whose arguments are written. Caller holds the DPC mutex.
uint64_t Append(DpcQueue& queue, uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  const uint64_t ticket = queue.next_ticket++;
  queue.records.push_back(DpcRecord{ticket, dpc, argument1, argument2});
  queue.queued.notify_one();
  if (!queue.started) {
    // Without the thread the queue only grows; the next DPC tries again.
    queue.started = StartHostThread("dpc", [](X86Context& ctx) { RunDpcs(ctx); }) != nullptr;
  }
  return queue.started ? ticket : 0;
}

// Caller holds the DPC mutex.
bool Pending(const DpcQueue& queue, uint64_t ticket) {
  return queue.running == ticket || std::any_of(queue.records.begin(), queue.records.end(),
                                                [ticket](const DpcRecord& r) { return r.ticket == ticket; });
}

}  // namespace

TimerDpc QueueTimerDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  DpcQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    switch (WriteArguments(dpc, argument1, argument2)) {
      case Claim::Queued:
        return TimerDpc{Append(queue, dpc, argument1, argument2), true};
      case Claim::Refused: {
        // Inserted by the game (or by an earlier expiry): the DPC runs once,
        // when that record comes.
        auto it = std::find_if(queue.records.begin(), queue.records.end(),
                               [dpc](const DpcRecord& r) { return r.dpc == dpc; });
        return TimerDpc{it == queue.records.end() ? 0 : it->ticket, false};
      }
      case Claim::NotGuestMemory:
        break;
    }
  }
  LogDropped(dpc, "is not a readable KDPC; dropped");
  return TimerDpc{};
}

void WaitForDpc(uint64_t ticket) {
  DpcQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  queue.finished_one.wait(lock, [&queue, ticket] { return !Pending(queue, ticket); });
}

bool DropQueuedDpc(uint64_t ticket) {
  DpcQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  auto it = std::find_if(queue.records.begin(), queue.records.end(),
                         [ticket](const DpcRecord& r) { return r.ticket == ticket; });
  if (it == queue.records.end()) return false;
  {
    GuestMemoryGuard guard;
    if (IsGuestRangeValid(it->dpc, kDpcSize)) StoreGuest8(it->dpc + kDpcInserted, 0);
  }
  queue.records.erase(it);
  queue.finished_one.notify_all();
  return true;
}

bool OnDpcThread() { return t_dpc_thread; }

bool InsertQueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  DpcQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  if (WriteArguments(dpc, argument1, argument2) != Claim::Queued) return false;
  Append(queue, dpc, argument1, argument2);
  return true;
}

uint8_t RemoveQueueDpc(uint32_t dpc) {
  DpcQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  uint8_t inserted;
  {
    GuestMemoryGuard guard;
    if (!IsGuestRangeValid(dpc, kDpcSize)) return 0;
    inserted = LoadGuest8(dpc + kDpcInserted);
    StoreGuest8(dpc + kDpcInserted, 0);
  }
  // Inserted is cleared in the same step in which the "dpc" thread takes a
  // record: set, it means the record is still queued.
  if (inserted && std::erase_if(queue.records, [dpc](const DpcRecord& r) { return r.dpc == dpc; }) != 0)
    queue.finished_one.notify_all();
  return inserted;
}

void RunDpcs(X86Context& ctx) {
  DpcQueue& queue = Queue();
  t_dpc_thread = true;
  for (;;) {
    DpcRecord record;
    bool present = false;
    uint32_t routine = 0, context = 0;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.queued.wait(lock, [&queue] { return !queue.records.empty(); });
      record = queue.records.front();
      queue.records.pop_front();
      queue.running = record.ticket;
      // A routine may queue its own DPC again: Inserted is cleared first.
      // The routine and its context are read now, never after the call.
      GuestMemoryGuard guard;
      present = IsGuestRangeValid(record.dpc, kDpcSize);
      if (present) {
        StoreGuest8(record.dpc + kDpcInserted, 0);
        routine = ReadGuest32(record.dpc + kDpcDeferredRoutine);
        context = ReadGuest32(record.dpc + kDpcDeferredContext);
      }
    }
    if (!present) LogDropped(record.dpc, "went before its routine ran; skipped");
    if (routine != 0) {
      const uint32_t args[] = {record.dpc, context, record.argument1, record.argument2};
      x86_call(ctx, routine, args, 4);
    }
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      queue.running = 0;
    }
    queue.finished_one.notify_all();
  }
}

}  // namespace kernel
