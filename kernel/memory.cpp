// The physical, pool and kernel-stack allocators, the title image's
// reservation and the statistics. Every entry point that changes a map holds
// the memory lock exclusively for its work (a new contiguous or pool block is
// zeroed after it); those that only read the maps hold it shared. A block
// whose pages cannot be committed is given back and the allocation fails:
// the guest never receives memory that is not there.
#include <algorithm>
#include <cstring>

#include "host/log.h"
#include "kernel/memory.h"
#include "kernel/memory_state.h"

namespace kernel {

namespace {

using Lock = MemoryExclusive;

constexpr uint32_t kContiguousStart = 0x80100000;
constexpr uint32_t kPoolStart = 0xB0000000;
constexpr uint32_t kPoolEnd = 0xC0000000;
constexpr uint32_t kStackStart = 0xD0000000;
constexpr uint32_t kStackEnd = 0xE0000000;
constexpr uint32_t kVirtualStart = 0x10000;
constexpr uint32_t kVirtualEnd = 0x7FFE0000;
constexpr uint32_t kStackGuard = 0x10000;

// value rounded up to a multiple of the power of two `unit`, in 64 bits: a
// size near 4 GB does not wrap.
uint64_t RoundUp(uint32_t value, uint64_t unit) { return (uint64_t(value) + unit - 1) & ~(unit - 1); }

uint64_t SumOf(const RangeMap& blocks) {
  uint64_t sum = 0;
  for (const auto& [start, length] : blocks) sum += length;
  return sum;
}

// Gives a claimed block back to its region's free map.
void Unclaim(MemoryRegion& region, uint32_t start) {
  auto it = region.allocated.find(start);
  if (it == region.allocated.end()) return;
  const uint32_t length = it->second;
  region.allocated.erase(it);
  ReleaseRange(region.free, start, length);
}

}  // namespace

// Made whole on first use, under no lock of ours: a shared holder that asks
// first must not need the exclusive one.
MemoryRegions& Regions() {
  static MemoryRegions& regions = [] () -> MemoryRegions& {
    MemoryRegions& r = *new MemoryRegions;
    r.contiguous.free.emplace(kContiguousStart, kPhysicalView + kPhysicalSize - kContiguousStart);
    r.pool.free.emplace(kPoolStart, kPoolEnd - kPoolStart);
    r.stacks.free.emplace(kStackStart, kStackEnd - kStackStart);
    r.virtual_memory.free.emplace(kVirtualStart, kVirtualEnd - kVirtualStart);
    return r;
  }();
  return regions;
}

void InitMemoryRegions() { Regions(); }

void InitGuestMemory(uint32_t image_base, uint32_t image_size) {
  Lock lock(MemoryLock());
  InitMemoryRegions();
  const uint32_t start = image_base & 0xFFFF0000;
  const uint32_t end = uint32_t((uint64_t(image_base) + image_size + 0xFFFF) & 0xFFFF0000);
  MemoryRegions& r = Regions();
  CarveRange(r.virtual_memory.free, start, end - start);
  r.reservations[start] = VirtualReservation{end - start, 4, std::vector<uint8_t>((end - start) / kPageSize, 1)};
  CommitGuestRange(start, end - start);
}

uint32_t AllocateContiguous(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment) {
  // Rounded in 64 bits: a size near 4 GB must fail, not wrap to one page.
  const uint64_t rounded = std::max<uint64_t>(RoundUp(size, kPageSize), kPageSize);
  const uint32_t align = alignment > kPageSize ? alignment : kPageSize;
  const uint32_t low = (lowest & (kPhysicalSize - 1)) | kPhysicalView;
  const uint32_t high = std::min(highest, kPhysicalSize - 1) | kPhysicalView;
  uint32_t block = 0;
  {
    Lock lock(MemoryLock());
    MemoryRegion& region = Regions().contiguous;
    block = rounded <= kPhysicalSize ? AllocateRange(region, uint32_t(rounded), align, low, high, true) : 0;
    if (!block) {
      Log(LogError, "memory: contiguous allocation of %llX bytes failed (%X..%X align %X), %llu KB in use",
          (unsigned long long)rounded, lowest, highest, align, (unsigned long long)(SumOf(region.allocated) / 1024));
      return 0;
    }
  }
  // Zeroed outside the lock: no other thread knows the block yet, and a
  // large one touches fresh pages for a long time (the mixer waits for
  // nothing of it). Inside the view its pages are always present.
  std::memset(GuestBase + block, 0, size_t(rounded));
  return block;
}

void FreeContiguous(uint32_t address) {
  Lock lock(MemoryLock());
  InitMemoryRegions();
  Unclaim(Regions().contiguous, address);
}

uint32_t LargestFreeContiguous() {
  const MemoryShared hold;  // the maps are only read
  uint32_t largest = 0;
  for (const auto& [start, length] : Regions().contiguous.free) {
    // The page-aligned part of the run: blocks start and end on pages.
    const uint64_t first = RoundUp(start, kPageSize), end = (uint64_t(start) + length) & ~uint64_t(kPageSize - 1);
    if (end > first) largest = std::max(largest, uint32_t(end - first));
  }
  return largest;
}

uint32_t AllocatePool(uint32_t size, uint32_t alignment) {
  const uint64_t wanted = std::max<uint64_t>(RoundUp(size, 16), 16);
  if (wanted > kPoolEnd - kPoolStart) return 0;  // more than the region holds (or a size that wrapped)
  const uint32_t rounded = uint32_t(wanted);
  const uint32_t align = alignment > 16 ? alignment : 16;
  uint32_t block = 0;
  {
    Lock lock(MemoryLock());
    InitMemoryRegions();
    MemoryRegion& region = Regions().pool;
    block = AllocateRange(region, rounded, align, kPoolStart, kPoolEnd - 1, false);
    if (!block) return 0;
    if (!CommitGuestRange(block, rounded)) {
      Unclaim(region, block);
      return 0;
    }
  }
  // Zeroed outside the lock, as a contiguous block: no other thread knows
  // the block yet, and pool pages once committed are never taken away (a
  // free keeps them for the next block), so nothing can free them meanwhile.
  std::memset(GuestBase + block, 0, rounded);
  return block;
}

void FreePool(uint32_t address) {
  Lock lock(MemoryLock());
  InitMemoryRegions();
  Unclaim(Regions().pool, address);  // pages stay committed for the next block
}

uint32_t AllocateKernelStack(uint32_t size) {
  Lock lock(MemoryLock());
  InitMemoryRegions();
  const uint64_t rounded = RoundUp(size, 0x10000);
  const uint64_t total = rounded + kStackGuard;
  if (total > kStackEnd - kStackStart) return 0;
  MemoryRegions& r = Regions();
  for (const auto& [start, length] : r.stacks.free) {
    const uint64_t c = (std::max<uint64_t>(start, kStackStart) + 0xFFFF) & ~uint64_t(0xFFFF);
    if (c + total > uint64_t(start) + length || c + total >= kStackEnd + 0x10000ull) continue;
    ClaimRange(r.stacks, uint32_t(c), uint32_t(total));
    // The guard below the stack stays uncommitted: an overflow faults there.
    if (!CommitGuestRange(uint32_t(c + kStackGuard), uint32_t(rounded))) {
      Unclaim(r.stacks, uint32_t(c));
      return 0;
    }
    const uint32_t top = uint32_t(c + total);
    r.stack_blocks[top] = uint32_t(c);
    return top;
  }
  return 0;
}

void FreeKernelStack(uint32_t top) {
  Lock lock(MemoryLock());
  InitMemoryRegions();
  MemoryRegions& r = Regions();
  auto it = r.stack_blocks.find(top);
  if (it == r.stack_blocks.end()) return;
  const uint32_t start = it->second;
  r.stack_blocks.erase(it);
  auto block = r.stacks.allocated.find(start);
  if (block == r.stacks.allocated.end()) return;
  const uint32_t total = block->second;
  Unclaim(r.stacks, start);
  DecommitGuestRange(start, total);
}

uint64_t KernelStackBytesInUse() {
  const MemoryShared hold;  // the maps are only read
  return SumOf(Regions().stacks.allocated);
}

uint32_t AllocationSize(uint32_t address) {
  const MemoryShared hold;  // the maps are only read
  MemoryRegions& r = Regions();
  if (auto it = r.contiguous.allocated.find(address); it != r.contiguous.allocated.end()) return it->second;
  if (auto it = r.pool.allocated.find(address); it != r.pool.allocated.end()) return it->second;
  uint32_t start;
  if (VirtualReservation* reservation = ReservationAtOrBelow(address, &start))
    if (uint64_t(address) < uint64_t(start) + reservation->size) return start + reservation->size - address;
  return 0;
}

MemoryStatisticsRecord MemoryStatistics() {
  const MemoryShared hold;  // the maps are only read
  MemoryRegions& r = Regions();
  MemoryStatisticsRecord s{};
  s.total_pages = 0x4000;
  for (const auto& [start, reservation] : r.reservations)
    for (uint8_t page : reservation.pages) s.committed_virtual_pages += page;
  s.contiguous_pages = uint32_t(SumOf(r.contiguous.allocated) / kPageSize);
  s.pool_pages = uint32_t(SumOf(r.pool.allocated) / kPageSize);
  const uint64_t used = uint64_t(s.committed_virtual_pages) + s.contiguous_pages + s.pool_pages;
  s.available_pages = used >= s.total_pages ? 0 : uint32_t(s.total_pages - used);
  return s;
}

}  // namespace kernel
