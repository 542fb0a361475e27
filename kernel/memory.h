#pragma once
// The guest's 4 GB address space and its allocators.
//
// Guest address a lives at host address GuestBase + a: one addition, no
// translation. The console's 64 MB of physical memory is one section seen
// twice (at 0x80000000 and 0xF0000000); everything else is reserved host
// memory committed in 4 KB pages on demand. A further 4 GB of inaccessible
// reservation follows the space, so that any guest address plus any 32-bit
// length faults inside memory we own instead of reaching unrelated host data.
#include <cstdint>

namespace kernel {

// Host address of guest address 0; set once by ReserveGuestSpace.
extern uint8_t* GuestBase;

constexpr uint32_t kPhysicalSize = 0x4000000;        // 64 MB
constexpr uint32_t kPhysicalView = 0x80000000;       // first view
constexpr uint32_t kPhysicalMirror = 0xF0000000;     // second view of the same section
constexpr uint32_t kPageSize = 0x1000;

// NTSTATUS values of the virtual-memory operations.
constexpr uint32_t kStatusSuccess = 0x00000000;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusConflictingAddresses = 0xC0000018;
constexpr uint32_t kStatusInvalidPageProtection = 0xC0000045;
constexpr uint32_t kStatusFreeVmNotAtBase = 0xC000009F;

// Allocation and free types of the virtual-memory operations.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemDecommit = 0x4000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kMemFree = 0x10000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemTopDown = 0x100000;
constexpr uint32_t kPageNoAccess = 0x01;

// Creates the space (once; later calls keep it). False when no 4 GB range
// could be reserved.
bool ReserveGuestSpace();

// Commits [address, address + length) rounded out to pages. Addresses in the
// physical views are always present. False (and an error line) on failure.
bool CommitGuestRange(uint32_t address, uint32_t length);
// Every free of guest memory ends here, under the memory lock held
// exclusively. Another guest thread may call it at any moment, so host code
// that touches guest memory after a wait, or from a thread of its own
// (mixer, render thread, network), checks and touches it in one step under
// a shared hold of that lock: through the guarded copies below, or inside a
// GuestMemoryGuard. Shared holds never wait for one another; a free waits
// for those that are in, and new ones wait for it only while it runs.
void DecommitGuestRange(uint32_t address, uint32_t length);

// True inside either physical view or on a committed page. Takes no lock.
bool IsGuestAddressValid(uint32_t address);

// Writes a word for the game when [address, address + 4) is guest memory,
// checked and written under the memory lock so that no other thread frees
// the page in between. False, and nothing written, otherwise.
bool StoreGuestWord(uint32_t address, uint32_t value);

// Check and copy in one step under the memory lock (see DecommitGuestRange):
// each is false, and nothing copied, unless the whole range is guest memory.
// A length of 0 copies nothing and is true.
bool CopyFromGuest(void* host, uint32_t address, uint32_t length);
bool CopyToGuest(uint32_t address, const void* host, uint32_t length);
bool LoadGuestWord(uint32_t address, uint32_t& value);

// A shared hold of the memory lock for a longer pass over guest memory (a
// mix pass, a gather): no page checked inside it can go before it ends. It
// covers the touch alone, never a compile, an allocation, a wait for the GPU
// or for anything another thread does; it may nest. Taken after any lock of
// the caller's own (the DirectSound lock, the render thread's), never
// before one, and no memory allocation or free is made inside it.
class GuestMemoryGuard {
 public:
  GuestMemoryGuard();
  ~GuestMemoryGuard();
  GuestMemoryGuard(const GuestMemoryGuard&) = delete;
  GuestMemoryGuard& operator=(const GuestMemoryGuard&) = delete;
};

// address & 0x3FFFFFF for an address in either view, else unchanged.
uint32_t VirtualToPhysical(uint32_t address);
// value + 0x80000000 for a physical address (below 64 MB), else unchanged.
uint32_t PhysicalToVirtual(uint32_t address);

// Turns the title image's range into a committed read-write reservation.
void InitGuestMemory(uint32_t image_base, uint32_t image_size);

// Bodies of NtAllocateVirtualMemory, NtFreeVirtualMemory and
// NtQueryVirtualMemory: base and size are in/out, results are NTSTATUS.
uint32_t AllocateVirtual(uint32_t& base, uint32_t& size, uint32_t type, uint32_t protection);
uint32_t FreeVirtual(uint32_t& base, uint32_t& size, uint32_t free_type);

// MEMORY_BASIC_INFORMATION as the guest lays it out.
struct VirtualInfo {
  uint32_t base_address;
  uint32_t allocation_base;
  uint32_t allocation_protect;
  uint32_t region_size;
  uint32_t state;
  uint32_t protect;
  uint32_t type;
};
static_assert(sizeof(VirtualInfo) == 28, "guest MEMORY_BASIC_INFORMATION");
bool QueryVirtual(uint32_t address, VirtualInfo& out);

// Physical memory in the 0x80000000 view, placed top-down. 0 on failure.
uint32_t AllocateContiguous(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment);
void FreeContiguous(uint32_t address);
// Bytes of the largest free run of physical memory, whole pages: the most one
// AllocateContiguous over the whole range can get at this moment.
uint32_t LargestFreeContiguous();

// Pool blocks in [0xB0000000, 0xC0000000), zero-filled. 0 when none fits.
uint32_t AllocatePool(uint32_t size, uint32_t alignment);
void FreePool(uint32_t address);

// A kernel stack with an uncommitted 64 KB guard below it; returns its top.
uint32_t AllocateKernelStack(uint32_t size);
void FreeKernelStack(uint32_t top);
// Bytes of the stack region held by kernel stacks, their guards included.
uint64_t KernelStackBytesInUse();

// Size of the contiguous or pool block starting at the address, or the bytes
// from it to the end of its virtual reservation; 0 otherwise.
uint32_t AllocationSize(uint32_t address);

struct MemoryStatisticsRecord {
  uint32_t total_pages;
  uint32_t available_pages;
  uint32_t committed_virtual_pages;
  uint32_t contiguous_pages;
  uint32_t pool_pages;
};
MemoryStatisticsRecord MemoryStatistics();

inline uint32_t ReadGuest32(uint32_t address) {
  uint32_t value;
  __builtin_memcpy(&value, GuestBase + address, 4);
  return value;
}
inline void WriteGuest32(uint32_t address, uint32_t value) {
  __builtin_memcpy(GuestBase + address, &value, 4);
}
inline void WriteGuest16(uint32_t address, uint16_t value) {
  __builtin_memcpy(GuestBase + address, &value, 2);
}

}  // namespace kernel
