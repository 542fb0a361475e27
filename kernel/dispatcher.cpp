#include "kernel/dispatcher.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "kernel/clock.h"
#include "kernel/dispatch_level.h"
#include "kernel/guest_check.h"
#include "kernel/threads.h"

namespace kernel {
namespace {

constexpr int64_t kSliceNs = 50'000'000;  // a blocked wait re-evaluates at least this often
constexpr uint32_t kApcPending = 0xFFFFFFFF;
constexpr uint32_t kNotSatisfied = 0xFFFFFFFE;

// One blocked wait. The objects' wait lists hold its condition variable,
// which comes first, so that the list's pointer leads back to the wait.
struct WaitRecord {
  HostConditionVariable cv;
  const std::vector<ObjectRef>* objects;
  bool wait_all;
  uint32_t owner;
  uint32_t granted;  // the result a timer's expiry satisfied the wait with, or kNotSatisfied
};
static_assert(std::is_standard_layout_v<WaitRecord>, "the condition variable leads back to the wait");

WaitRecord& RecordOf(HostConditionVariable* cv) { return *reinterpret_cast<WaitRecord*>(cv); }

// Every registered wait's condition variable, whatever it waits for; thread
// completion and APC queuing wake them all. Guarded by the dispatcher mutex.
std::vector<HostConditionVariable*>& GlobalWaiters() {
  static std::vector<HostConditionVariable*>& waiters = *new std::vector<HostConditionVariable*>;
  return waiters;
}

bool Available(const Object* object, uint32_t owner) {
  if (!object) return false;
  if (object->kind == ObjectKind::Mutant) return object->signal_state > 0 || object->owner == owner;
  return object->signal_state > 0;
}

void Acquire(Object& object, uint32_t owner) {
  switch (object.kind) {
    case ObjectKind::Event:
    case ObjectKind::Timer:
      if (!object.manual_reset) SetSignalState(object, 0);
      break;
    case ObjectKind::Semaphore:
      SetSignalState(object, object.signal_state - 1);
      break;
    case ObjectKind::Mutant:
      if (object.owner == owner) {
        ++object.recursion_count;
      } else {
        object.owner = owner;
        object.recursion_count = 1;
        SetSignalState(object, 0);
      }
      break;
    default:
      break;
  }
}

// Takes what the wait asks for when it is there: the satisfied index
// (wait-any) or 0 (wait-all), else kNotSatisfied and nothing taken.
uint32_t TrySatisfy(const std::vector<ObjectRef>& objects, bool wait_all, uint32_t owner) {
  if (wait_all) {
    for (const ObjectRef& object : objects)
      if (!Available(object.get(), owner)) return kNotSatisfied;
    for (const ObjectRef& object : objects) Acquire(*object, owner);
    return kStatusWait0;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (Available(objects[i].get(), owner)) {
      Acquire(*objects[i], owner);
      return kStatusWait0 + uint32_t(i);
    }
  }
  return kNotSatisfied;
}

void Register(const std::vector<ObjectRef>& objects, HostConditionVariable* cv) {
  for (const ObjectRef& object : objects) {
    if (!object) continue;
    object->waiters.push_back(cv);
    object->signalled_quietly.store(false, std::memory_order_relaxed);
  }
  GlobalWaiters().push_back(cv);
}

void Unregister(const std::vector<ObjectRef>& objects, HostConditionVariable* cv) {
  for (const ObjectRef& object : objects)
    if (object) std::erase(object->waiters, cv);
  std::erase(GlobalWaiters(), cv);
}

bool HasQueuedApcs(Thread& thread) {
  std::lock_guard<std::mutex> lock(thread.mutex);
  return !thread.apc_queue.empty();
}

bool AnyTimer(const std::vector<ObjectRef>& objects) {
  return std::any_of(objects.begin(), objects.end(),
                     [](const ObjectRef& object) { return object && object->kind == ObjectKind::Timer; });
}

// The blocking part of a wait. Returns kApcPending when the caller must
// deliver APCs; by then the wait is unregistered and the dispatcher mutex
// released, and the references die with this frame.
//
// A wait that looks at a timer does so at the dispatch level: wholly before
// or after a pass of the "dpc" thread, as on the console, where no thread
// runs while a timer's DPC does. So a wait the expiry satisfied goes on, and
// a time-out that passed meanwhile is decided, once the pass has ended.
uint32_t RunWait(std::vector<ObjectRef> objects, bool wait_all, int64_t timeout, Thread* apc_thread) {
  const bool has_deadline = timeout != kNoTimeout;
  const int64_t deadline = has_deadline ? TimeoutDeadline(timeout) : 0;
  const bool looks_at_timer = AnyTimer(objects);
  WaitRecord wait{{}, &objects, wait_all, CurrentOwnerIdentity(), kNotSatisfied};
  bool registered = false;
  uint32_t result;
  std::unique_lock<HostMutex> lock(DispatcherLock(), std::defer_lock);
  for (;;) {
    int64_t slice = kSliceNs;
    if (looks_at_timer) EnterDispatchLevel();
    {
      // Taking an object writes its state into its header, which may have
      // gone while this wait slept: under the memory hold, taken first.
      GuestMemoryGuard memory;
      lock.lock();
      if (wait.granted != kNotSatisfied) {
        result = wait.granted;
        break;
      }
      if ((result = TrySatisfy(objects, wait_all, wait.owner)) != kNotSatisfied) break;
      if (apc_thread && HasQueuedApcs(*apc_thread)) {
        result = kApcPending;
        break;
      }
      if (has_deadline) {
        const int64_t left = deadline - int64_t(SteadyNanoseconds());
        if (left <= 0) {
          result = kStatusTimeout;
          break;
        }
        slice = std::min(left, slice);
      }
      if (!registered) {
        Register(objects, &wait.cv);
        registered = true;
      }
    }
    if (looks_at_timer) LeaveDispatchLevel();
    // A raised thread that blocks lets DPCs run meanwhile; it takes the
    // level back only once the dispatcher mutex is let go.
    const uint32_t raised = SetDispatchLevelAside();
    wait.cv.wait_for(lock, slice);
    lock.unlock();
    TakeDispatchLevelBack(raised);
  }
  if (registered) Unregister(objects, &wait.cv);
  lock.unlock();
  if (looks_at_timer) LeaveDispatchLevel();
  return result;
}

}  // namespace

// Never destroyed: a thread ending while the process exits signals its end.
HostMutex& DispatcherLock() {
  static HostMutex& mutex = *new HostMutex;
  return mutex;
}

void SetSignalState(Object& object, int32_t state) {
  object.signal_state = state;
  if (state != 1) object.signalled_quietly.store(false, std::memory_order_relaxed);
  const uint32_t address = object.guest_address + kHeaderSignalState;
  // The game may have released the header's memory; the mirror then goes nowhere.
  if (object.guest_address != 0 && IsGuestRangeValid(address, 4)) WriteGuest32(address, uint32_t(state));
}

void NotifyObjectWaiters(Object& object) {
  for (HostConditionVariable* cv : object.waiters) cv->notify_one();
}

void SignalExpiredTimer(Object& timer) {
  // The header keeps its state until the pass ends: a thread that reads it
  // signalled may free the block at once, DPC and all.
  timer.signal_state = 1;
  // In the order the waits came, as the console's wait list.
  for (HostConditionVariable* cv : timer.waiters) {
    WaitRecord& wait = RecordOf(cv);
    if (wait.granted == kNotSatisfied) wait.granted = TrySatisfy(*wait.objects, wait.wait_all, wait.owner);
  }
  NotifyObjectWaiters(timer);
}

void WakeAllWaiters() {
  for (HostConditionVariable* cv : GlobalWaiters()) cv->notify_one();
}

int32_t SignalObject(Object& object) {
  // Nothing to change, nobody to wake: as if signalled the moment it was read.
  if (object.signalled_quietly.load(std::memory_order_relaxed)) return 1;
  std::lock_guard<HostMutex> lock(DispatcherLock());
  const int32_t previous = object.signal_state;
  SetSignalState(object, 1);
  NotifyObjectWaiters(object);
  if (object.waiters.empty() && object.guest_address == 0)
    object.signalled_quietly.store(true, std::memory_order_relaxed);
  return previous;
}

int32_t ResetObject(Object& object) {
  std::lock_guard<HostMutex> lock(DispatcherLock());
  const int32_t previous = object.signal_state;
  SetSignalState(object, 0);
  return previous;
}

// A pulse leaves the object signalled: a synchronization waiter clears it
// when it takes the object, a notification event stays set.
int32_t PulseObject(Object& object) { return SignalObject(object); }

int32_t ReleaseSemaphoreObject(Object& object, int32_t count, uint32_t& status) {
  std::lock_guard<HostMutex> lock(DispatcherLock());
  const int32_t previous = object.signal_state;
  if (object.limit != 0 && int64_t(previous) + count > object.limit) {
    status = kStatusSemaphoreLimitExceeded;
    return previous;
  }
  SetSignalState(object, int32_t(uint32_t(previous) + uint32_t(count)));
  NotifyObjectWaiters(object);
  status = 0;
  return previous;
}

int32_t ReleaseMutantObject(Object& object, uint32_t& status) {
  const uint32_t owner = CurrentOwnerIdentity();
  std::lock_guard<HostMutex> lock(DispatcherLock());
  const int32_t previous = object.signal_state;
  if (object.owner != owner) {
    status = kStatusMutantNotOwned;
    return previous;
  }
  if (--object.recursion_count == 0) {
    object.owner = 0;
    SetSignalState(object, 1);
    NotifyObjectWaiters(object);
  }
  status = 0;
  return previous;
}

uint32_t CurrentOwnerIdentity() {
  const Thread* thread = CurrentThread();
  return thread ? thread->kthread : 1;
}

uint32_t WaitForObjects(std::vector<ObjectRef> objects, bool wait_all, int64_t timeout, bool alertable) {
  WaitWhileSuspended();
  Thread* self = CurrentThread();
  Thread* apc_thread = alertable ? self : nullptr;
  uint32_t result = RunWait(std::move(objects), wait_all, timeout, apc_thread);
  if (result == kApcPending) {
    DeliverApcs(*apc_thread);
    result = kStatusUserApc;
  }
  WaitWhileSuspended();
  return result;
}

int64_t TimeoutDeadline(int64_t timeout) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t now = int64_t(SteadyNanoseconds());
  // Intervals too long to represent in nanoseconds never end.
  int64_t interval;
  if (timeout < 0)
    interval = timeout < -(kMax / 100) ? kMax / 100 : -timeout;
  else
    interval = std::max<int64_t>(0, timeout - HostSystemTime());
  if (interval > (kMax - now) / 100) return kMax;
  return now + interval * 100;
}

}  // namespace kernel
