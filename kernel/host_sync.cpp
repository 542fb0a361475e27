#include "kernel/host_sync.h"

#include <windows.h>

namespace kernel {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

void HostMutex::lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
void HostMutex::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
bool HostMutex::try_lock() { return TryAcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)) != 0; }

void HostConditionVariable::notify_one() { WakeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(&variable_)); }
void HostConditionVariable::notify_all() {
  WakeAllConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(&variable_));
}

void HostConditionVariable::wait_for(std::unique_lock<HostMutex>& lock, int64_t nanoseconds) {
  const int64_t ms = nanoseconds <= 0 ? 0 : (nanoseconds + 999'999) / 1'000'000;
  const DWORD timeout = ms >= int64_t(INFINITE) ? INFINITE - 1 : DWORD(ms);
  SleepConditionVariableSRW(reinterpret_cast<CONDITION_VARIABLE*>(&variable_),
                            reinterpret_cast<SRWLOCK*>(&lock.mutex()->lock_), timeout, 0);
}

}  // namespace kernel
