#pragma once
// The dispatcher's lock and the waits' wake-up signal on the host's slim
// reader/writer lock and condition variable. Measured under Wine, a wake
// through them costs about half of one through std::mutex and
// std::condition_variable (which go through the POSIX-threads layer), and
// every guest signal-to-wake pays it.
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
