// The game's virtual memory in [0x10000, 0x7FFE0000): 64 KB reservations with
// per-page commit state. Protections are recorded and reported, never
// enforced: all guest memory is read-write.
#include "kernel/memory.h"
#include "kernel/memory_state.h"

namespace kernel {

namespace {

using Lock = MemoryExclusive;

constexpr uint32_t kVirtualLow = 0x10000;
constexpr uint32_t kVirtualHigh = 0x7FFDFFFF;
constexpr uint32_t kVirtualEnd = 0x7FFE0000;

// Works in 64 bits so that a base plus size near 4 GB rounds up past 32 bits instead of wrapping
// to a low address. The mask needs kPageSize to be a power of two.
uint64_t PageUp(uint64_t value) { return (value + kPageSize - 1) & ~uint64_t(kPageSize - 1); }

// Reserves per the MEM_RESERVE rules; writes back start and length.
uint32_t Reserve(uint32_t& base, uint32_t& size, uint32_t type, uint32_t protection) {
  MemoryRegions& r = Regions();
  uint32_t start, length;
  if (base != 0) {
    start = base & 0xFFFF0000;
    // The end is rounded up from the unrounded base, so a request that straddles a boundary gets
    // both units: base 0x1F000 with size 0x2000 reserves 0x10000 to 0x30000.
    const uint64_t end = (uint64_t(base) + size + 0xFFFF) & ~uint64_t(0xFFFF);
    auto it = r.virtual_memory.free.upper_bound(start);
    if (it == r.virtual_memory.free.begin()) return kStatusConflictingAddresses;
    --it;
    // The free range that starts at or below `start` must reach `end` by itself. If it is shorter,
    // part of the request is already taken.
    if (uint64_t(it->first) + it->second < end) return kStatusConflictingAddresses;
    length = uint32_t(end - start);
    CarveRange(r.virtual_memory.free, start, length);
  } else {
    // Rounded in 64 bits: a size near 4 GB must fail, not wrap to nothing.
    const uint64_t rounded = (uint64_t(size) + 0xFFFF) & ~uint64_t(0xFFFF);
    if (rounded > kVirtualEnd - kVirtualLow) return kStatusNoMemory;
    length = uint32_t(rounded);
    start = AllocateRange(r.virtual_memory, length, 0x10000, kVirtualLow, kVirtualHigh, (type & kMemTopDown) != 0);
    if (!start) return kStatusNoMemory;
    // The reservation map is the virtual region's record of its blocks.
    r.virtual_memory.allocated.erase(start);
  }
  // One byte per page, 0 for reserved and 1 for committed; a new reservation has nothing
  // committed.
  r.reservations[start] = VirtualReservation{length, protection, std::vector<uint8_t>(length / kPageSize, 0)};
  base = start;
  size = length;
  return kStatusSuccess;
}

// The entry is erased last because its size is still needed to decommit the pages and return the
// range to the free map. A `start` that is not exactly a reservation's base does nothing.
void Unreserve(uint32_t start) {
  MemoryRegions& r = Regions();
  auto it = r.reservations.find(start);
  if (it == r.reservations.end()) return;
  DecommitGuestRange(start, it->second.size);
  ReleaseRange(r.virtual_memory.free, start, it->second.size);
  r.reservations.erase(it);
}

}  // namespace

// The address may lie beyond the end of the reservation returned, so callers must compare it with
// the size. On null, `*start` is left unwritten.
VirtualReservation* ReservationAtOrBelow(uint32_t address, uint32_t* start) {
  auto& reservations = Regions().reservations;
  auto it = reservations.upper_bound(address);
  if (it == reservations.begin()) return nullptr;
  --it;
  *start = it->first;
  return &it->second;
}

uint32_t AllocateVirtual(uint32_t& base, uint32_t& size, uint32_t type, uint32_t protection) {
  Lock lock(MemoryLock());
  InitMemoryRegions();
  if (size == 0) return kStatusInvalidParameter;
  const uint32_t asked_base = base, asked_size = size;
  bool reserved_here = false;
  // A commit without a base reserves first. Reserve then writes back the rounded range, so the
  // commit below covers all of it: a commit of 0x1000 bytes at base 0 commits 0x10000.
  if ((type & kMemReserve) || ((type & kMemCommit) && base == 0)) {
    if (uint32_t status = Reserve(base, size, type, protection); status != kStatusSuccess) return status;
    reserved_here = true;
  }
  if (!(type & kMemCommit)) return kStatusSuccess;

  uint32_t start;
  VirtualReservation* reservation = ReservationAtOrBelow(base, &start);
  if (!reservation || uint64_t(start) + reservation->size <= base) return kStatusInvalidPageProtection;
  const uint64_t end = PageUp(uint64_t(base) + size);
  if (end > uint64_t(start) + reservation->size) return kStatusConflictingAddresses;
  const uint32_t first = base & ~(kPageSize - 1);
  // Page states are marked only after this succeeds, so a failure leaves an existing reservation's
  // record unchanged.
  if (!CommitGuestRange(first, uint32_t(end - first))) {
    // No pages for the guest: undo a reservation made by this call and leave
    // the caller's values as they were.
    if (reserved_here) Unreserve(start);
    base = asked_base;
    size = asked_size;
    return kStatusNoMemory;
  }
  for (uint64_t page = first; page < end; page += kPageSize) reservation->pages[(page - start) / kPageSize] = 1;
  base = first;
  size = uint32_t(end - first);
  return kStatusSuccess;
}

uint32_t FreeVirtual(uint32_t& base, uint32_t& size, uint32_t free_type) {
  Lock lock(MemoryLock());
  InitMemoryRegions();
  uint32_t start;
  VirtualReservation* reservation = ReservationAtOrBelow(base, &start);
  if (!reservation || uint64_t(start) + reservation->size <= base) return kStatusFreeVmNotAtBase;
  const uint64_t reservation_end = uint64_t(start) + reservation->size;
  if (free_type & kMemRelease) {
    // A release takes the whole reservation, whatever size was passed and wherever in it the base
    // lies. The results are written first because Unreserve destroys the entry `reservation`
    // points to.
    base = start;
    size = reservation->size;
    Unreserve(start);
    return kStatusSuccess;
  }
  const uint32_t first = base & ~(kPageSize - 1);
  // Size 0 decommits from the base's page to the end of the reservation, which itself stays
  // reserved.
  const uint64_t end = size == 0 ? reservation_end : PageUp(uint64_t(base) + size);
  // Page states exist only inside the reservation; the commit path refuses
  // such a range the same way.
  if (end > reservation_end) return kStatusConflictingAddresses;
  DecommitGuestRange(first, uint32_t(end - first));
  for (uint64_t page = first; page < end; page += kPageSize) reservation->pages[(page - start) / kPageSize] = 0;
  base = first;
  size = uint32_t(end - first);
  return kStatusSuccess;
}

// Fills `out` in either case; false means the address is at or above kVirtualEnd.
bool QueryVirtual(uint32_t address, VirtualInfo& out) {
  const MemoryShared hold;  // the maps are only read
  MemoryRegions& r = Regions();
  uint32_t start;
  VirtualReservation* reservation = ReservationAtOrBelow(address, &start);
  if (reservation && uint64_t(address) < uint64_t(start) + reservation->size) {
    const uint32_t page = (address - start) / kPageSize;
    const uint8_t state = reservation->pages[page];
    // The region runs forward from the queried page, not back to the start of its run: with page
    // states 1, 1, 0, a query in the second page reports one page.
    uint32_t run = page;
    while (run < reservation->pages.size() && reservation->pages[run] == state) ++run;
    out.base_address = start + page * kPageSize;
    out.allocation_base = start;
    out.allocation_protect = reservation->protection;
    out.region_size = (run - page) * kPageSize;
    out.state = state ? kMemCommit : kMemReserve;
    out.protect = state ? reservation->protection : 0;
    out.type = kMemPrivate;
    return true;
  }
  out.base_address = address & ~(kPageSize - 1);
  out.allocation_base = 0;
  out.allocation_protect = 0;
  out.type = 0;
  out.state = kMemFree;
  out.protect = kPageNoAccess;
  // A free region ends at the next reservation or at kVirtualEnd: free address 0x30000 with the
  // next reservation at 0x50000 gives 0x20000. Past the end, one page is reported so that the
  // subtraction cannot wrap.
  auto next = r.reservations.upper_bound(address);
  const uint32_t limit = next != r.reservations.end() ? next->first : kVirtualEnd;
  out.region_size = limit > out.base_address ? limit - out.base_address : kPageSize;
  return address < kVirtualEnd;
}

}  // namespace kernel
