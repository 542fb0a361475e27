#include "kernel/dpc.h"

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
  uint32_t dpc;
  uint32_t argument1;
  uint32_t argument2;
};

struct DpcQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<DpcRecord> records;
  bool started = false;
};

DpcQueue& Queue() {
  static DpcQueue queue;
  return queue;
}

}  // namespace

void QueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  if (!IsGuestRangeValid(dpc, kDpcSize)) {
    Log(LogWarning, "dpc: %08X is not a readable KDPC; dropped", dpc);
    return;
  }
  DpcQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  WriteGuest32(dpc + kDpcSystemArgument1, argument1);
  WriteGuest32(dpc + kDpcSystemArgument2, argument2);
  queue.records.push_back(DpcRecord{dpc, argument1, argument2});
  queue.cv.notify_one();
  if (!queue.started) {
    // Without the thread the queue only grows; the next DPC tries again.
    queue.started = StartHostThread("dpc", [](X86Context& ctx) { RunDpcs(ctx); }) != nullptr;
  }
}

void RunDpcs(X86Context& ctx) {
  DpcQueue& queue = Queue();
  for (;;) {
    DpcRecord record;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.cv.wait(lock, [&queue] { return !queue.records.empty(); });
      record = queue.records.front();
      queue.records.pop_front();
    }
    // A routine may queue its own DPC again: Inserted is cleared first.
    StoreGuest8(record.dpc + kDpcInserted, 0);
    const uint32_t routine = ReadGuest32(record.dpc + kDpcDeferredRoutine);
    if (routine == 0) continue;
    const uint32_t args[] = {record.dpc, ReadGuest32(record.dpc + kDpcDeferredContext), record.argument1,
                             record.argument2};
    x86_call(ctx, routine, args, 4);
  }
}

}  // namespace kernel
