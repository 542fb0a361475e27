#include "kernel/timers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/log.h"
#include "kernel/clock.h"
#include "kernel/dispatcher.h"
#include "kernel/dpc.h"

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
};

TimerQueue& Queue() {
  static TimerQueue queue;
  return queue;
}

// Expires one due entry. Caller holds the timer mutex through `lock`; it is
// let go while the timer's DPC runs, since the routine may arm or cancel
// timers.
void Expire(TimerQueue& queue, std::unique_lock<std::mutex>& lock, TimerEntry entry) {
  auto it = queue.generations.find(entry.timer.get());
  if (it == queue.generations.end() || it->second != entry.generation) return;
  const ObjectRef timer = entry.timer;
  const uint64_t generation = entry.generation;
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
  // On the console the expired timer's DPC runs at dispatch level before any
  // thread the expiry readies: the waiters go on only once the routine has
  // returned, and a game may free the KDPC the moment its wait ends.
  if (dpc) {
    const uint64_t now = uint64_t(HostSystemTime());
    if (const uint64_t ticket = QueueDpc(dpc, uint32_t(now), uint32_t(now >> 32))) {
      lock.unlock();
      WaitForDpc(ticket);
      lock.lock();
    }
  }
  {
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    // Arming it again meanwhile (the routine may have) cleared it for the new
    // arming: this expiry still lets the threads that wait for it now go on,
    // and otherwise leaves it clear.
    const auto current = queue.generations.find(timer.get());
    const bool armed_again = current != queue.generations.end() && current->second != generation;
    if (!armed_again || !timer->waiters.empty()) {
      SetSignalState(*timer, 1);
      NotifyObjectWaiters(*timer);
    }
  }
  if (apc_routine) {
    if (ThreadRef thread = apc_thread.lock()) {
      const uint64_t now = uint64_t(HostSystemTime());
      QueueApc(*thread, apc_routine, apc_context, uint32_t(now), uint32_t(now >> 32));
    }
  }
}

}  // namespace

void SetTimer(const ObjectRef& timer, int64_t due_time, int32_t period, uint32_t dpc,
              const ThreadRef& apc_thread, uint32_t apc_routine, uint32_t apc_context) {
  TimerQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  if (!queue.started) {
    queue.started = SpawnHostThread([] { TimerThread(); });
    if (!queue.started) Log(LogError, "timers: the timer thread could not be created");
  }
  {
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    SetSignalState(*timer, 0);
  }
  const uint64_t generation = queue.next_generation++;
  queue.generations[timer.get()] = generation;
  queue.heap.push_back(TimerEntry{TimeoutDeadline(due_time), generation, timer, period, dpc, apc_thread,
                                  apc_routine, apc_context});
  std::push_heap(queue.heap.begin(), queue.heap.end(), Later);
  queue.cv.notify_all();
}

bool CancelTimer(const Object& timer) {
  TimerQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  return queue.generations.erase(&timer) != 0;
}

void TimerThread() {
  TimerQueue& queue = Queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  for (;;) {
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
