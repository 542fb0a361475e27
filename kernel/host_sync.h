#pragma once
// The dispatcher's lock and the waits' wake-up signal on the host's slim
// reader/writer lock and condition variable. Measured under Wine, a wake
// through them costs about half of one through std::mutex and
// std::condition_variable (which go through the POSIX-threads layer), and
// every guest signal-to-wake pays it.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace kernel {

// A non-recursive mutex; meets the standard Lockable requirements, so
// std::lock_guard and std::unique_lock work with it.
class HostMutex {
 public:
  HostMutex() = default;
  HostMutex(const HostMutex&) = delete;
  HostMutex& operator=(const HostMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  friend class HostConditionVariable;
  void* lock_ = nullptr;  // an SRWLOCK, zero when free
};

// A mutex for short sections that no condition variable waits on (the handle
// table, one file's transfers). Under Wine the slim lock's release looks for
// sleepers to wake every time, about 100 cycles per lock and unlock; here an
// uncontended lock and unlock are one atomic operation each, and only a
// release that may have a sleeper wakes one. Non-recursive; Lockable.
class HostLock {
 public:
  HostLock() = default;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  void lock() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) LockContended();
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeOne();
  }
  bool try_lock() {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kHeldWithSleepers = 2;
  void LockContended();
  void WakeOne();
  std::atomic<uint32_t> state_{kFree};
};

class HostConditionVariable {
 public:
  HostConditionVariable() = default;
  HostConditionVariable(const HostConditionVariable&) = delete;
  HostConditionVariable& operator=(const HostConditionVariable&) = delete;
  void notify_one();
  void notify_all();
  // Sleeps until notified or about `nanoseconds` have passed (the host counts
  // whole milliseconds; the time is rounded up). May wake spuriously.
  void wait_for(std::unique_lock<HostMutex>& lock, int64_t nanoseconds);

 private:
  void* variable_ = nullptr;  // a CONDITION_VARIABLE
};

}  // namespace kernel
