#include "kernel/host_sync.h"

#include <windows.h>

#include <immintrin.h>

namespace kernel {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

void HostMutex::lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
void HostMutex::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
bool HostMutex::try_lock() { return TryAcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)) != 0; }

void HostLock::LockContended() {
  // The sections are short: a holder on another core is often done within a
  // few hundred cycles, sooner than a sleep and a wake.
  for (int spin = 0; spin < 64; ++spin) {
    _mm_pause();
    uint32_t expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire))
      return;
  }
  // Marked as having sleepers from here on, so that the release wakes one;
  // whoever takes it this way keeps the mark (a spare wake costs little).
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    uint32_t sleeping = kHeldWithSleepers;
    WaitOnAddress(&state_, &sleeping, sizeof sleeping, INFINITE);
  }
}

void HostLock::WakeOne() { WakeByAddressSingle(&state_); }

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
