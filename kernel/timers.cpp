#include "kernel/timers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/log.h"
#include "kernel/clock.h"
#include "kernel/dispatcher.h"
#include "kernel/dpc.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"

namespace kernel {
namespace {

struct TimerEntry {
  int64_t deadline;  // steady clock, ns
  uint64_t generation;
  ObjectRef timer;
  int32_t period;  // ms; below 1 for a one-shot timer
  uint32_t dpc;
  std::weak_ptr<Thread> apc_thread;
  uint32_t apc_routine;
  uint32_t apc_context;
};

// Orders the heap so that the earliest deadline is on top.
bool Later(const TimerEntry& a, const TimerEntry& b) { return a.deadline > b.deadline; }

struct TimerQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<TimerEntry> heap;
  // A timer is armed while it has an entry here; heap entries of any other
  // generation are stale and dropped when they come due.
  std::unordered_map<const Object*, uint64_t> generations;
  uint64_t next_generation = 1;
  bool started = false;
  // The expiry the timer thread is in, from its check of the generation to
  // its end (one at a time), and the DPC it queued while that has not run.
  const Object* expiring = nullptr;
  uint64_t expiring_dpc = 0;
  uint64_t holds = 0;
  std::condition_variable expired;  // an expiry ended
  // Calls from other threads: those that came (counted before they wait for
  // the mutex), those that got it, and those waiting for an expiry to end.
  // The timer thread lets all of them in before it starts the next expiry:
  // otherwise a timer that expires back to back can take the mutex again
  // and again before a call that waits for it.
  std::atomic<uint64_t> arrived{0};
  uint64_t entered = 0;
  uint32_t waiting = 0;
  std::condition_variable served;  // a call got the mutex, or saw its expiry end
};

TimerQueue& Queue() {
  static TimerQueue queue;
  return queue;
}

// The timer mutex, for a call from outside the timer thread.
class Call {
 public:
  explicit Call(TimerQueue& queue) : queue_(queue) {
    queue.arrived.fetch_add(1);
    lock_ = std::unique_lock<std::mutex>(queue.mutex);
    ++queue.entered;
    queue.served.notify_one();
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }

  // A call from any thread but the "dpc" one on a timer whose expiry runs
  // comes once that expiry has ended: then no DPC of it runs, and what the
  // DPC did to it (armed it, made it anew, cancelled it) is done.
  void AfterItsExpiry(const Object& timer) {
    if (queue_.expiring != &timer || OnDpcThread()) return;
    ++queue_.waiting;
    queue_.expired.wait(lock_, [this, &timer] { return queue_.expiring != &timer; });
    --queue_.waiting;
    queue_.served.notify_one();
  }

 private:
  TimerQueue& queue_;
  std::unique_lock<std::mutex> lock_;
};

// Expires one due entry, in the console's order: the timer is signalled and
// the waits it satisfies are satisfied, the DPC runs, then those waits go
// on and other threads see the timer signalled, its header included. Once
// the routine has returned, the header is written only where its block
// still holds the timer (the routine may free it), and nothing else of the
// timer's or the DPC's block is touched. Caller holds the timer mutex
// through `lock`; it is let go while the DPC runs, since the routine may arm
// or cancel timers.
//
// Lock order: the timer mutex, then the DPC mutex or the memory lock, then
// the dispatcher mutex.
void Expire(TimerQueue& queue, std::unique_lock<std::mutex>& lock, TimerEntry entry) {
  auto it = queue.generations.find(entry.timer.get());
  if (it == queue.generations.end() || it->second != entry.generation) return;
  const ObjectRef timer = entry.timer;
  const uint32_t dpc = entry.dpc;
  const std::weak_ptr<Thread> apc_thread = entry.apc_thread;
  const uint32_t apc_routine = entry.apc_routine, apc_context = entry.apc_context;
  if (entry.period < 1) {
    queue.generations.erase(it);
  } else {
    // From the previous deadline, not from now: a periodic timer does not drift.
    entry.deadline += int64_t(entry.period) * 1'000'000;
    queue.heap.push_back(std::move(entry));
    std::push_heap(queue.heap.begin(), queue.heap.end(), Later);
  }
  queue.expiring = timer.get();
  const uint64_t hold = dpc ? ++queue.holds : 0;
  {
    // The header may have gone since the arming: checked and written under
    // the memory hold.
    GuestMemoryGuard memory;
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    SignalHoldingWaits(*timer, hold);
  }
  if (dpc) {
    const uint64_t now = uint64_t(HostSystemTime());
    const TimerDpc queued = QueueTimerDpc(dpc, uint32_t(now), uint32_t(now >> 32));
    if (queued.ticket) {
      queue.expiring_dpc = queued.own ? queued.ticket : 0;
      lock.unlock();
      WaitForDpc(queued.ticket);
      lock.lock();
      queue.expiring_dpc = 0;
    }
    ReleaseHeldWaits(hold);
  }
  if (apc_routine) {
    if (ThreadRef thread = apc_thread.lock()) {
      const uint64_t now = uint64_t(HostSystemTime());
      QueueApc(*thread, apc_routine, apc_context, uint32_t(now), uint32_t(now >> 32));
    }
  }
  queue.expiring = nullptr;
  queue.expired.notify_all();
}

}  // namespace

bool SetTimer(const ObjectRef& timer, int64_t due_time, int32_t period, uint32_t dpc,
              const ThreadRef& apc_thread, uint32_t apc_routine, uint32_t apc_context,
              int32_t* previous_state) {
  TimerQueue& queue = Queue();
  Call call(queue);
  if (!queue.started) {
    queue.started = SpawnHostThread([] { TimerThread(); });
    if (!queue.started) Log(LogError, "timers: the timer thread could not be created");
  }
  call.AfterItsExpiry(*timer);
  {
    // The caller may be a DPC whose block went meanwhile.
    GuestMemoryGuard memory;
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    if (previous_state) *previous_state = timer->signal_state;
    SetSignalState(*timer, 0);
    // The KTIMER's DPC and period words go in before the arming does: once
    // it is in, an expiry may run and its DPC free the block.
    const uint32_t header = timer->guest_address;
    if (IsGuestRangeValid(header, kTimerSize) && HeaderHoldsObject(*timer)) {
      WriteGuest32(header + kTimerDpc, dpc);
      WriteGuest32(header + kTimerPeriod, uint32_t(period));
    }
  }
  const uint64_t generation = queue.next_generation++;
  uint64_t& armed = queue.generations[timer.get()];
  const bool was_armed = armed != 0;
  armed = generation;
  queue.heap.push_back(TimerEntry{TimeoutDeadline(due_time), generation, timer, period, dpc, apc_thread,
                                  apc_routine, apc_context});
  std::push_heap(queue.heap.begin(), queue.heap.end(), Later);
  queue.cv.notify_all();
  return was_armed;
}

bool CancelTimer(const Object& timer) {
  TimerQueue& queue = Queue();
  Call call(queue);
  if (queue.expiring == &timer && OnDpcThread()) {
    // The caller is a DPC routine: the expiry's own, or one queued ahead of
    // it, which on the console would run before the expiry. The expiry's DPC
    // does not run then.
    const bool was_armed = queue.generations.erase(&timer) != 0;
    if (queue.expiring_dpc != 0) DropQueuedDpc(queue.expiring_dpc);
    return was_armed;
  }
  call.AfterItsExpiry(timer);
  return queue.generations.erase(&timer) != 0;
}

void ReinitializeTimer(Object& timer, bool notification) {
  TimerQueue& queue = Queue();
  Call call(queue);
  call.AfterItsExpiry(timer);
  queue.generations.erase(&timer);
  GuestMemoryGuard memory;
  std::lock_guard<HostMutex> dispatcher(DispatcherLock());
  timer.manual_reset = notification;
  SetSignalState(timer, 0);
}

void TimerThread() {
  TimerQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  for (;;) {
    // The calls that came meanwhile first: each waits for one expiry at most.
    const uint64_t arrived = queue.arrived.load();
    queue.served.wait(lock, [&queue, arrived] { return queue.waiting == 0 && queue.entered >= arrived; });
    if (queue.heap.empty()) {
      queue.cv.wait(lock);
      continue;
    }
    const int64_t left = queue.heap.front().deadline - int64_t(SteadyNanoseconds());
    if (left > 0) {
      queue.cv.wait_for(lock, std::chrono::nanoseconds(left));
      continue;
    }
    std::pop_heap(queue.heap.begin(), queue.heap.end(), Later);
    TimerEntry entry = std::move(queue.heap.back());
    queue.heap.pop_back();
    Expire(queue, lock, std::move(entry));
  }
}

}  // namespace kernel
