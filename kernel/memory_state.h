#pragma once
// State shared by the guest-memory files. Everything here is guarded by
// MemoryLock() except the page map, which validity tests read without it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/address_ranges.h"

namespace kernel {

// The memory lock, in two ways. Whatever changes the allocators' maps or
// takes pages away takes it exclusively (lock/unlock, recursive: the
// allocators commit pages while they hold it). A hold that only reads or
// writes guest pages takes it shared (lock_shared/unlock_shared): the mixer,
// the render thread, the network and guarded copies run side by side and
// wait only for a free that runs. A free waits for the shared holds that
// are in, and lets new ones in while it waits (they are short, so it is not
// starved): one long hold and a queued free never stop the mixer. A shared
// hold nests on one thread without taking the lock again, and inside the
// thread's own exclusive hold it adds nothing. A thread that holds pages
// shared must not take the lock exclusively; one that does lets its hold
// lapse meanwhile (an error line).
class MemoryLockType {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
};
MemoryLockType& MemoryLock();
// Threads that have asked for the lock exclusively and not got it yet.
uint32_t ExclusiveTakersWaiting();

// Exclusive and shared holds of the memory lock, as scoped objects.
using MemoryExclusive = std::lock_guard<MemoryLockType>;
class MemoryShared {
 public:
  MemoryShared() { MemoryLock().lock_shared(); }
  ~MemoryShared() { MemoryLock().unlock_shared(); }
  MemoryShared(const MemoryShared&) = delete;
  MemoryShared& operator=(const MemoryShared&) = delete;
};

// One byte per 4 KB guest page: 1 when committed through CommitGuestRange.
extern std::atomic<uint8_t> g_page_map[0x100000];

inline bool InPhysicalView(uint32_t address) {
  return address - 0x80000000u < 0x4000000u || address - 0xF0000000u < 0x4000000u;
}

struct VirtualReservation {
  uint32_t size;
  uint32_t protection;
  std::vector<uint8_t> pages;  // 1 committed, 0 reserved only
};

struct MemoryRegions {
  MemoryRegion contiguous;
  MemoryRegion pool;
  MemoryRegion stacks;
  MemoryRegion virtual_memory;
  std::map<uint32_t, uint32_t> stack_blocks;  // stack top -> block start (guard included)
  std::map<uint32_t, VirtualReservation> reservations;
};

// The regions, created on first use. Call with the memory lock held.
MemoryRegions& Regions();
void InitMemoryRegions();

// The reservation with the largest start not above the address, or null.
VirtualReservation* ReservationAtOrBelow(uint32_t address, uint32_t* start);

}  // namespace kernel
