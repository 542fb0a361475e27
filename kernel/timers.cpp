#include "kernel/timers.h"

#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kernel/clock.h"
#include "kernel/dispatch_level.h"
#include "kernel/dispatcher.h"
#include "kernel/dpc.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"

namespace kernel {
namespace {

// A timer's place in deadline order; `order` keeps armings due at the same
// time in the order they were made.
struct DueKey {
  int64_t deadline;  // steady clock, ns
  uint64_t order;
  const Object* timer;
  bool operator<(const DueKey& other) const {
    return std::tie(deadline, order) < std::tie(other.deadline, other.order);
  }
};

struct Arming {
  ObjectRef timer;
  DueKey key;
  int32_t period;  // ms; below 1 for a one-shot timer
  uint32_t dpc;
  std::weak_ptr<Thread> apc_thread;
  uint32_t apc_routine;
  uint32_t apc_context;
  uint64_t pass;  // the pass it was armed in, 0 outside a pass
};

// Guarded by the dispatch level. A timer is armed while it has an arming;
// its key is in `due` exactly then, so a cancelled arming leaves nothing
// behind to come due.
struct Timers {
  std::unordered_map<const Object*, Arming> armed;
  std::set<DueKey> due;
  uint64_t next_order = 1;
  // Of the current pass: the timers it signalled, and the DPCs its expiries
  // queued (by timer).
  std::vector<ObjectRef> signalled;
  std::unordered_map<const Object*, uint64_t> queued_dpcs;
};

Timers& TheTimers() {
  static Timers& timers = *new Timers;
  return timers;
}

bool Disarm(Timers& timers, const Object& timer) {
  auto it = timers.armed.find(&timer);
  if (it == timers.armed.end()) return false;
  timers.due.erase(it->second.key);
  timers.armed.erase(it);
  return true;
}

// The next deadline of a periodic timer: from the previous one, so that it
// does not drift; one that fell behind skips the periods it missed, as its
// DPC would be queued once for them on the console.
int64_t NextDeadline(int64_t deadline, int32_t period, int64_t now) {
  const int64_t step = int64_t(period) * 1'000'000;
  deadline += step;
  if (deadline <= now) deadline += ((now - deadline) / step + 1) * step;
  return deadline;
}

// Expires one arming: signals the timer (its header at the pass's end),
// arms a periodic one again, queues its DPC and its APC.
void Expire(Timers& timers, Arming& arming, uint64_t pass, int64_t now) {
  const ObjectRef timer = arming.timer;
  const uint32_t dpc = arming.dpc;
  const std::weak_ptr<Thread> apc_thread = arming.apc_thread;
  const uint32_t apc_routine = arming.apc_routine, apc_context = arming.apc_context;
  if (arming.period < 1) {
    timers.armed.erase(timer.get());
  } else {
    arming.key.deadline = NextDeadline(arming.key.deadline, arming.period, now);
    arming.key.order = timers.next_order++;
    arming.pass = pass;
    timers.due.insert(arming.key);
  }
  {
    GuestMemoryGuard memory;
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    SignalExpiredTimer(*timer);
  }
  timers.signalled.push_back(timer);
  if (dpc) {
    const uint64_t time = uint64_t(HostSystemTime());
    if (const uint64_t ticket = QueueTimerDpc(dpc, uint32_t(time), uint32_t(time >> 32)))
      timers.queued_dpcs[timer.get()] = ticket;
  }
  if (apc_routine) {
    if (ThreadRef thread = apc_thread.lock()) {
      const uint64_t time = uint64_t(HostSystemTime());
      QueueApc(*thread, apc_routine, apc_context, uint32_t(time), uint32_t(time >> 32));
    }
  }
}

}  // namespace

bool SetTimer(const ObjectRef& timer, int64_t due_time, int32_t period, uint32_t dpc,
              const ThreadRef& apc_thread, uint32_t apc_routine, uint32_t apc_context,
              int32_t* previous_state) {
  DispatchLevelCall level;
  Timers& timers = TheTimers();
  {
    // The caller may be a DPC whose block went meanwhile.
    GuestMemoryGuard memory;
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    if (previous_state) *previous_state = timer->signal_state;
    SetSignalState(*timer, 0);
    const uint32_t header = timer->guest_address;
    if (IsGuestRangeValid(header, kTimerSize) && HeaderHoldsObject(*timer)) {
      WriteGuest32(header + kTimerDpc, dpc);
      WriteGuest32(header + kTimerPeriod, uint32_t(period));
    }
  }
  const bool was_armed = Disarm(timers, *timer);
  const DueKey key{TimeoutDeadline(due_time), timers.next_order++, timer.get()};
  timers.armed.emplace(timer.get(), Arming{timer, key, period, dpc, apc_thread, apc_routine, apc_context,
                                           CurrentPass()});
  timers.due.insert(key);
  WakeDpcThreadBy(key.deadline);
  return was_armed;
}

bool CancelTimer(const Object& timer) {
  DispatchLevelCall level;
  Timers& timers = TheTimers();
  if (OnDpcThread() && CurrentPass() != 0) {
    // A DPC queued ahead of the timer's expiry in this pass: on the console
    // it would run before that expiry, whose DPC then never runs.
    auto queued = timers.queued_dpcs.find(&timer);
    if (queued != timers.queued_dpcs.end()) DropQueuedDpc(queued->second);
  }
  return Disarm(timers, timer);
}

void ReinitializeTimer(Object& timer, bool notification) {
  DispatchLevelCall level;
  Disarm(TheTimers(), timer);
  GuestMemoryGuard memory;
  std::lock_guard<HostMutex> dispatcher(DispatcherLock());
  timer.manual_reset = notification;
  SetSignalState(timer, 0);
}

void ExpireDueTimers(uint64_t pass) {
  Timers& timers = TheTimers();
  const int64_t now = int64_t(SteadyNanoseconds());
  auto it = timers.due.begin();
  while (it != timers.due.end() && it->deadline <= now) {
    Arming& arming = timers.armed.at(it->timer);
    if (arming.pass == pass) {
      ++it;
      continue;
    }
    it = timers.due.erase(it);
    Expire(timers, arming, pass, now);
  }
}

void EndTimerPass() {
  Timers& timers = TheTimers();
  if (!timers.signalled.empty()) {
    // The routines may have freed the blocks, or made new objects in them.
    GuestMemoryGuard memory;
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    for (const ObjectRef& timer : timers.signalled)
      if (HeaderHoldsObject(*timer))
        WriteGuest32(timer->guest_address + kHeaderSignalState, uint32_t(timer->signal_state));
  }
  timers.signalled.clear();
  timers.queued_dpcs.clear();
}

int64_t EarliestDeadline() {
  const Timers& timers = TheTimers();
  return timers.due.empty() ? std::numeric_limits<int64_t>::max() : timers.due.begin()->deadline;
}

}  // namespace kernel
