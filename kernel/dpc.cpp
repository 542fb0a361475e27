#include "kernel/dpc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace kernel {
namespace {

struct DpcRecord {
  uint64_t ticket;
  // The ticket of the run this one goes on from: a routine that queues its
  // own KDPC again goes on in the same pass of the console's DPC queue,
  // which ends before any thread runs. Its own ticket otherwise.
  uint64_t episode;
  uint32_t dpc;
  uint32_t argument1;
  uint32_t argument2;
};

// A KeRemoveQueueDpc that met its KDPC's routine running, and its answer.
struct Removal {
  uint32_t dpc;
  uint64_t episode;
  bool done = false;
  uint8_t answer = 0;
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
  uint64_t running_episode = 0;
  uint32_t running_dpc = 0;
  std::vector<Removal*> removals;  // KeRemoveQueueDpc calls waiting for the running routine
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

// Appends a record whose arguments are written; returns its episode (0
// without a "dpc" thread). Caller holds the DPC mutex.
uint64_t Append(DpcQueue& queue, uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  const uint64_t ticket = queue.next_ticket++;
  const bool goes_on = t_dpc_thread && queue.running != 0 && queue.running_dpc == dpc;
  const uint64_t episode = goes_on ? queue.running_episode : ticket;
  queue.records.push_back(DpcRecord{ticket, episode, dpc, argument1, argument2});
  queue.queued.notify_one();
  if (!queue.started) {
    // Without the thread the queue only grows; the next DPC tries again.
    queue.started = StartHostThread("dpc", [](X86Context& ctx) { RunDpcs(ctx); }) != nullptr;
  }
  return queue.started ? episode : 0;
}

// True while a run of the episode is queued or running. Caller holds the
// DPC mutex.
bool Pending(const DpcQueue& queue, uint64_t episode) {
  return (queue.running != 0 && queue.running_episode == episode) ||
         std::any_of(queue.records.begin(), queue.records.end(),
                     [episode](const DpcRecord& r) { return r.episode == episode; });
}

// KeRemoveQueueDpc's work: clears Inserted and returns its former value;
// when it was set, the queued record goes with it. Caller holds the DPC mutex.
uint8_t TakeOut(DpcQueue& queue, uint32_t dpc) {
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
        return TimerDpc{it == queue.records.end() ? 0 : it->episode, false};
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
  std::unique_lock<std::mutex> lock(queue.mutex);
  if (t_dpc_thread || queue.running == 0 || queue.running_dpc != dpc) return TakeOut(queue, dpc);
  // On the console no thread runs while the routine does: the removal is
  // decided the moment the routine returns, with the runs it queued of
  // itself, and before an expiry can queue it again.
  Removal removal{dpc, queue.running_episode};
  queue.removals.push_back(&removal);
  queue.finished_one.wait(lock, [&removal] { return removal.done; });
  return removal.answer;
}

uint32_t WaitingRemovals() {
  DpcQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  return uint32_t(queue.removals.size());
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
      queue.running_episode = record.episode;
      queue.running_dpc = record.dpc;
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
      const uint64_t episode = queue.running_episode;
      queue.running = 0;
      queue.running_episode = 0;
      queue.running_dpc = 0;
      if (!queue.removals.empty() && !Pending(queue, episode)) {
        for (Removal* removal : queue.removals) {
          if (removal->episode != episode) continue;
          removal->answer = TakeOut(queue, removal->dpc);
          removal->done = true;
        }
        std::erase_if(queue.removals, [](const Removal* removal) { return removal->done; });
      }
    }
    queue.finished_one.notify_all();
  }
}

}  // namespace kernel
