#include "kernel/dispatch_level.h"

#include <windows.h>

#include <immintrin.h>

#include <atomic>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/host_sync.h"
#include "kernel/threads.h"

namespace kernel {
namespace {

// One thread in line. The lock is handed over: the holder that lets go
// gives it to the first in line, so that nobody can take it past the line.
struct Waiter {
  std::atomic<uint32_t> granted{0};
  Waiter* next = nullptr;
};

// `inner` guards the rest and is held for a few instructions only.
struct Level {
  HostLock inner;
  bool held = false;  // while held, a release hands the lock to `head` when there is one
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  std::atomic<uint32_t> waiting{0};
};

// Never destroyed: threads still ending while the process exits let go of it.
Level& TheLevel() {
  static Level& level = *new Level;
  return level;
}

thread_local uint32_t t_depth = 0;    // the calling thread's holds
thread_local bool t_raised = false;   // one of them is its raise's
thread_local bool t_ahead = false;    // the "dpc" thread: it takes the lock again ahead of the line

void Acquire(bool ahead) {
  Level& level = TheLevel();
  level.inner.lock();
  if (!level.held) {
    level.held = true;
    level.inner.unlock();
    return;
  }
  Waiter self;
  if (ahead) {
    self.next = level.head;
    level.head = &self;
    if (!level.tail) level.tail = &self;
  } else {
    if (level.tail)
      level.tail->next = &self;
    else
      level.head = &self;
    level.tail = &self;
  }
  level.waiting.fetch_add(1, std::memory_order_relaxed);
  level.inner.unlock();
  // Holds are short: the next one often comes within a few hundred cycles.
  for (int spin = 0; spin < 128 && self.granted.load(std::memory_order_acquire) == 0; ++spin) _mm_pause();
  uint32_t not_yet = 0;
  while (self.granted.load(std::memory_order_acquire) == 0)
    WaitOnAddress(&self.granted, &not_yet, sizeof not_yet, INFINITE);
}

void Release() {
  Level& level = TheLevel();
  level.inner.lock();
  Waiter* next = level.head;
  if (next) {
    level.head = next->next;
    if (!level.head) level.tail = nullptr;
    level.waiting.fetch_sub(1, std::memory_order_relaxed);
  } else {
    level.held = false;
  }
  level.inner.unlock();
  if (next) {
    // The waiter may return (and its frame go) the moment it sees this; the
    // wake only names the address.
    next->granted.store(1, std::memory_order_release);
    WakeByAddressSingle(&next->granted);
  }
}

// Guest code can end a thread raised without end: past the first few such
// lines they are only counted.
constexpr uint32_t kLoggedLines = 8;
std::atomic<uint32_t> g_ended_raised{0};

}  // namespace

void EnterDispatchLevel() {
  if (t_depth++ == 0) Acquire(false);
}

void EnterDispatchLevelAhead() {
  t_ahead = true;
  if (t_depth++ == 0) Acquire(true);
}

void LeaveDispatchLevel() {
  if (t_depth == 0) return;
  if (--t_depth == 0) Release();
}

bool AtDispatchLevel() { return t_depth != 0; }

uint32_t SetDispatchLevelAside() {
  const uint32_t depth = t_depth;
  if (depth != 0) {
    t_depth = 0;
    Release();
  }
  return depth;
}

void TakeDispatchLevelBack(uint32_t depth) {
  if (depth == 0) return;
  Acquire(t_ahead);
  t_depth = depth;
}

void IrqlChanged(uint8_t from, uint8_t to) {
  if (to >= kDispatchLevel) {
    if (from >= kDispatchLevel || t_raised) return;
    EnterDispatchLevel();
    t_raised = true;
  } else if (t_raised) {
    t_raised = false;
    LeaveDispatchLevel();
  }
}

void RestoreCallbackLevel(uint8_t level) {
  const Thread* thread = CurrentThread();
  if (!thread) return;
  // The caller holds no raise of its own while the code runs: any raise is
  // the code's.
  if (t_raised) {
    t_raised = false;
    LeaveDispatchLevel();
  }
  StoreGuest8(thread->kpcr + kKpcrIrql, level);
}

void LeaveDispatchLevelAtThreadEnd() {
  if (t_depth == 0) return;
  const uint32_t n = g_ended_raised.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= kLoggedLines)
    Log(LogWarning, "irql: a thread ended at DISPATCH_LEVEL; the level is given back%s",
        n == kLoggedLines ? " (further ones are counted, not logged)" : "");
  t_depth = 0;
  t_raised = false;
  Release();
}

uint32_t DispatchLevelWaiters() { return TheLevel().waiting.load(std::memory_order_relaxed); }

}  // namespace kernel
