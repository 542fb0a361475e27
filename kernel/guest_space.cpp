// The 4 GB guest space itself: reservation, the two views of physical memory,
// page commits and the page map.
#include <windows.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/host_sync.h"
#include "kernel/memory.h"
#include "kernel/memory_state.h"

namespace kernel {

uint8_t* GuestBase = nullptr;
std::atomic<uint8_t> g_page_map[0x100000];

namespace {

// The memory lock's state: the number of shared holds in, and three marks.
// A shared taker waits only while an exclusive hold runs; an exclusive taker
// that waits for the shared holds in lets new ones in meanwhile (a slim
// reader/writer lock of the host would queue them behind it, so that one
// long hold plus a queued free would stop every other hold for as long).
constexpr uint32_t kExclusiveRunning = 1u << 31;
constexpr uint32_t kSharedAsleep = 1u << 30;     // a shared taker sleeps until the exclusive hold ends
constexpr uint32_t kExclusiveAsleep = 1u << 29;  // the exclusive taker sleeps until the shared holds end
constexpr uint32_t kSharedHolds = kExclusiveAsleep - 1;
std::atomic<uint32_t> g_lock_state{0};
// Exclusive takers, one at a time: only the first of them waits on the state.
HostLock g_exclusive_takers;
// Exclusive takers that have not got the lock yet (for the tests).
std::atomic<uint32_t> g_exclusive_waiting{0};

// Most exclusive holds (a pool free, a commit) end within microseconds:
// looking a few times before sleeping spares a sleep and a wake.
template <typename Ready>
void SpinFor(Ready ready) {
  for (int spin = 0; spin < 64 && !ready(g_lock_state.load(std::memory_order_relaxed)); ++spin) _mm_pause();
}

// Marks the state (last seen as `state`) with `asleep` and sleeps until
// woken; `state` is then the state now. Marked first, so that whoever ends
// the wait wakes it; a state that changed in between (the mark's exchange
// failed, or the wait found another value) returns at once.
void SleepMarked(uint32_t& state, uint32_t asleep) {
  if (!(state & asleep) && !g_lock_state.compare_exchange_weak(state, state | asleep, std::memory_order_relaxed))
    return;
  state |= asleep;
  WaitOnAddress(&g_lock_state, &state, sizeof state, INFINITE);
  state = g_lock_state.load(std::memory_order_acquire);
}

void TakeShared() {
  SpinFor([](uint32_t state) { return !(state & kExclusiveRunning); });
  uint32_t state = g_lock_state.load(std::memory_order_relaxed);
  for (;;) {
    if (!(state & kExclusiveRunning)) {
      if (g_lock_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    SleepMarked(state, kSharedAsleep);  // the exclusive hold's end wakes it
  }
}

void DropShared() {
  uint32_t state = g_lock_state.load(std::memory_order_relaxed);
  for (;;) {
    // The last hold out gives the lock to the exclusive taker asleep, so
    // that a thread taking hold after hold (a copy in pieces) cannot keep it
    // out: its next hold waits for the free, which is short.
    if (state == (kExclusiveAsleep | 1)) {
      if (g_lock_state.compare_exchange_weak(state, kExclusiveRunning, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
        WakeByAddressAll(&g_lock_state);
        return;
      }
    } else if (g_lock_state.compare_exchange_weak(state, state - 1, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
      return;
    }
  }
}

void TakeExclusive() {
  g_exclusive_waiting.fetch_add(1, std::memory_order_relaxed);
  g_exclusive_takers.lock();
  SpinFor([](uint32_t state) { return (state & kSharedHolds) == 0; });
  uint32_t state = g_lock_state.load(std::memory_order_acquire);
  for (;;) {
    // Only this taker waits on the state (the others wait for the takers'
    // lock), so a running exclusive hold is its own: the last shared hold
    // out gave it over. Otherwise no shared taker is asleep, and the state
    // is the shared holds and this taker's mark.
    if (state & kExclusiveRunning) break;
    if ((state & kSharedHolds) == 0) {
      if (g_lock_state.compare_exchange_weak(state, kExclusiveRunning, std::memory_order_acquire,
                                             std::memory_order_relaxed))
        break;
      continue;
    }
    // Shared holds come and go meanwhile; the last one out wakes it.
    SleepMarked(state, kExclusiveAsleep);
  }
  g_exclusive_waiting.fetch_sub(1, std::memory_order_relaxed);
}

void DropExclusive() {
  if (g_lock_state.exchange(0, std::memory_order_release) & kSharedAsleep) WakeByAddressAll(&g_lock_state);
  g_exclusive_takers.unlock();
}

// This thread's holds of the lock: it is held exclusively while the first
// count is above 0, else shared while the second is.
thread_local uint32_t t_exclusive = 0, t_shared = 0;
std::atomic<uint32_t> g_lapsed_holds{0};

enum class Held { None, Shared, Exclusive };

Held HeldNow() { return t_exclusive ? Held::Exclusive : (t_shared ? Held::Shared : Held::None); }

// Moves this thread's counts by the steps, and its hold of the lock with them.
void Step(int exclusive, int shared) {
  const Held from = HeldNow();
  t_exclusive += exclusive;
  t_shared += shared;
  const Held to = HeldNow();
  if (from == to) return;
  if (from == Held::Shared) DropShared();
  if (from == Held::Exclusive) DropExclusive();
  if (to == Held::Shared) TakeShared();
  if (to == Held::Exclusive) TakeExclusive();
}

constexpr uint64_t kSpaceSize = 1ull << 32;
// A whole second 4 GB: any guest address plus any 32-bit length stays inside
// the space or this guard, both memory nobody else can map.
constexpr uint64_t kGuardSize = 1ull << 32;

struct Piece {
  uint64_t offset;
  uint64_t size;
};
// The space outside the two views, and the guard after it.
constexpr Piece kReserved[] = {
    {0, 0x80000000},
    {0x84000000, 0x6C000000},
    {0xF4000000, 0xC000000},
    {kSpaceSize, kGuardSize},
};
constexpr uint64_t kViews[] = {kPhysicalView, kPhysicalMirror};

void Undo(uint8_t* base, void* const* reserved, void* const* views) {
  for (size_t i = 0; i < std::size(kReserved); ++i)
    if (reserved[i]) VirtualFree(reserved[i], 0, MEM_RELEASE);
  for (size_t i = 0; i < std::size(kViews); ++i)
    if (views[i]) UnmapViewOfFile(views[i]);
}

// Builds the space at a base proven free a moment ago. Windows cannot map a
// section into a reserved range (Wine 8.0 has no placeholders), so the range
// is released and rebuilt piece by piece; another thread's allocation can
// take part of the gap meanwhile, and then the caller tries another base.
bool BuildAt(uint8_t* base, HANDLE section) {
  void* reserved[std::size(kReserved)] = {};
  void* views[std::size(kViews)] = {};
  bool ok = true;
  for (size_t i = 0; ok && i < std::size(kReserved); ++i) {
    uint8_t* want = base + kReserved[i].offset;
    reserved[i] = VirtualAlloc(want, kReserved[i].size, MEM_RESERVE, PAGE_NOACCESS);
    ok = reserved[i] == want;
  }
  for (size_t i = 0; ok && i < std::size(kViews); ++i) {
    uint8_t* want = base + kViews[i];
    views[i] = MapViewOfFileEx(section, FILE_MAP_ALL_ACCESS, 0, 0, kPhysicalSize, want);
    ok = views[i] == want;
  }
  if (!ok) Undo(base, reserved, views);
  return ok;
}

}  // namespace

// Never destroyed: a thread ending while the process exits gives its stack back.
MemoryLockType& MemoryLock() {
  static MemoryLockType lock;
  return lock;
}

void MemoryLockType::lock() {
  // The shared hold cannot become exclusive in place (two threads doing so
  // would wait for each other): it lapses until the exclusive one ends.
  if (HeldNow() == Held::Shared && g_lapsed_holds.fetch_add(1, std::memory_order_relaxed) < 8)
    Log(LogError, "memory: a thread holding guest pages takes them away; its hold lapses meanwhile");
  Step(1, 0);
}
void MemoryLockType::unlock() { Step(-1, 0); }
void MemoryLockType::lock_shared() { Step(0, 1); }
void MemoryLockType::unlock_shared() { Step(0, -1); }

uint32_t ExclusiveTakersWaiting() { return g_exclusive_waiting.load(std::memory_order_relaxed); }

bool ReserveGuestSpace() {
  const MemoryExclusive lock(MemoryLock());
  if (GuestBase) {
    Log(LogVerbose, "memory: guest space at %p", static_cast<void*>(GuestBase));
    return true;
  }
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kPhysicalSize, nullptr);
  if (section) {
    // Fixed bases first, for addresses that repeat from run to run; then
    // wherever the system finds room, a few times, since a thread that
    // allocates while the space is rebuilt makes one attempt fail.
    constexpr int kAnywhereAttempts = 16;
    uintptr_t candidates[3 + kAnywhereAttempts] = {0x100000000, 0x200000000, 0x300000000};
    for (uintptr_t candidate : candidates) {
      void* hint = reinterpret_cast<void*>(candidate);
      void* probe = VirtualAlloc(hint, kSpaceSize + kGuardSize, MEM_RESERVE, PAGE_NOACCESS);
      if (!probe) continue;
      VirtualFree(probe, 0, MEM_RELEASE);
      if (candidate && probe != hint) continue;
      if (BuildAt(static_cast<uint8_t*>(probe), section)) {
        GuestBase = static_cast<uint8_t*>(probe);
        Log(LogVerbose, "memory: guest space at %p", probe);
        return true;
      }
    }
    CloseHandle(section);
  }
  Log(LogError, "memory: could not reserve the 4 GB guest space");
  return false;
}

bool CommitGuestRange(uint32_t address, uint32_t length) {
  if (length == 0 || InPhysicalView(address)) return true;
  const MemoryExclusive lock(MemoryLock());
  const uint64_t start = address & ~uint64_t(kPageSize - 1);
  const uint64_t end = (uint64_t(address) + length + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  if (end > kSpaceSize || !GuestBase ||
      !VirtualAlloc(GuestBase + start, end - start, MEM_COMMIT, PAGE_READWRITE)) {
    Log(LogError, "memory: commit %08X+%X failed", uint32_t(start), uint32_t(end - start));
    return false;
  }
  for (uint64_t page = start >> 12; page < end >> 12; ++page) g_page_map[page].store(1, std::memory_order_relaxed);
  return true;
}

void DecommitGuestRange(uint32_t address, uint32_t length) {
  if (length == 0 || InPhysicalView(address) || !GuestBase) return;
  const MemoryExclusive lock(MemoryLock());
  const uint64_t start = address & ~uint64_t(kPageSize - 1);
  const uint64_t end = std::min<uint64_t>((uint64_t(address) + length + kPageSize - 1) & ~uint64_t(kPageSize - 1),
                                          kSpaceSize);
  VirtualFree(GuestBase + start, end - start, MEM_DECOMMIT);
  for (uint64_t page = start >> 12; page < end >> 12; ++page) g_page_map[page].store(0, std::memory_order_relaxed);
}

bool IsGuestAddressValid(uint32_t address) {
  if (!GuestBase) return false;
  return InPhysicalView(address) || g_page_map[address >> 12].load(std::memory_order_relaxed) != 0;
}

bool StoreGuestWord(uint32_t address, uint32_t value) {
  const MemoryShared hold;
  if (!IsGuestRangeValid(address, 4)) return false;
  WriteGuest32(address, value);
  return true;
}

bool CopyFromGuest(void* host, uint32_t address, uint32_t length) {
  if (length == 0) return true;
  const MemoryShared hold;
  if (!IsGuestRangeValid(address, length)) return false;
  std::memcpy(host, GuestBase + address, length);
  return true;
}

bool CopyToGuest(uint32_t address, const void* host, uint32_t length) {
  if (length == 0) return true;
  const MemoryShared hold;
  if (!IsGuestRangeValid(address, length)) return false;
  std::memcpy(GuestBase + address, host, length);
  return true;
}

bool LoadGuestWord(uint32_t address, uint32_t& value) { return CopyFromGuest(&value, address, 4); }

GuestMemoryGuard::GuestMemoryGuard() { MemoryLock().lock_shared(); }
GuestMemoryGuard::~GuestMemoryGuard() { MemoryLock().unlock_shared(); }

uint32_t VirtualToPhysical(uint32_t address) {
  return InPhysicalView(address) ? address & (kPhysicalSize - 1) : address;
}

uint32_t PhysicalToVirtual(uint32_t address) {
  return address < kPhysicalSize ? address + kPhysicalView : address;
}

}  // namespace kernel
