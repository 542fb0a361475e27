// The game's memory management: virtual memory, pool, contiguous and system
// memory, kernel stacks, and the XBE's sections loaded on demand. Thin
// layers over the allocators of kernel/memory.h; a few answer a fixed value.
#include <algorithm>
#include <cstring>

#include "host/log.h"
#include "kernel/devices.h"
#include "kernel/guest_check.h"
#include "kernel/host_sync.h"
#include "kernel/memory_state.h"
#include "kernel/thunk.h"
#include "kernel/xbe.h"

namespace kernel {

namespace {

uint32_t ExAllocatePool(uint32_t size) { return AllocatePool(size, 16); }
KERNEL_EXPORT(14, ExAllocatePool);

uint32_t ExAllocatePoolWithTag(uint32_t size, uint32_t tag) { return AllocatePool(size, 16); }
KERNEL_EXPORT(15, ExAllocatePoolWithTag);

void ExFreePool(uint32_t block) { FreePool(block); }
KERNEL_EXPORT(17, ExFreePool);

uint32_t ExQueryPoolBlockSize(uint32_t block) { return AllocationSize(block); }
KERNEL_EXPORT(23, ExQueryPoolBlockSize);

uint32_t MmAllocateContiguousMemory(uint32_t size) { return AllocateContiguous(size, 0, 0xFFFFFFFF, 0); }
KERNEL_EXPORT(165, MmAllocateContiguousMemory);

uint32_t MmAllocateContiguousMemoryEx(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment,
                                      uint32_t protection) {
  return AllocateContiguous(size, lowest, highest, alignment);
}
KERNEL_EXPORT(166, MmAllocateContiguousMemoryEx);

uint32_t MmAllocateSystemMemory(uint32_t size, uint32_t protection) { return AllocatePool(size, 4096); }
KERNEL_EXPORT(167, MmAllocateSystemMemory);

// Returns the end of the block (the GPU's instance memory grows down from
// there), or 0 when there is no block: never the size alone. A block is at
// most the 64 MB of physical memory, so its end never wraps.
uint32_t MmClaimGpuInstanceMemory(uint32_t size, uint32_t padding_out) {
  if (padding_out != 0 && IsGuestRangeValid(padding_out, 4)) WriteGuest32(padding_out, 0);
  const uint32_t block = AllocateContiguous(size, 0, 0xFFFFFFFF, 4096);
  return block == 0 ? 0 : block + size;
}
KERNEL_EXPORT(168, MmClaimGpuInstanceMemory);

uint32_t MmCreateKernelStack(uint32_t size, uint32_t debugger_thread) { return AllocateKernelStack(size); }
KERNEL_EXPORT(169, MmCreateKernelStack);

void MmDeleteKernelStack(uint32_t top, uint32_t limit) { FreeKernelStack(top); }
KERNEL_EXPORT(170, MmDeleteKernelStack);

void MmFreeContiguousMemory(uint32_t block) { FreeContiguous(block); }
KERNEL_EXPORT(171, MmFreeContiguousMemory);

uint32_t MmFreeSystemMemory(uint32_t block, uint32_t size) {
  FreePool(block);
  return size;
}
KERNEL_EXPORT(172, MmFreeSystemMemory);

uint32_t MmGetPhysicalAddress(uint32_t address) { return VirtualToPhysical(address); }
KERNEL_EXPORT(173, MmGetPhysicalAddress);

bool MmIsAddressValid(uint32_t address) { return IsGuestAddressValid(address); }
KERNEL_EXPORT(174, MmIsAddressValid);

void MmLockUnlockBufferPages(uint32_t address, uint32_t size, uint32_t unlock) {}
KERNEL_EXPORT(175, MmLockUnlockBufferPages);

void MmLockUnlockPhysicalPage(uint32_t physical, uint32_t unlock) {}
KERNEL_EXPORT(176, MmLockUnlockPhysicalPage);

void MmPersistContiguousMemory(uint32_t address, uint32_t size, uint32_t persist) {}
KERNEL_EXPORT(178, MmPersistContiguousMemory);

uint32_t MmQueryAddressProtect(uint32_t address) { return 4; }  // read-write: nothing is protected
KERNEL_EXPORT(179, MmQueryAddressProtect);

uint32_t MmQueryAllocationSize(uint32_t address) { return AllocationSize(address); }
KERNEL_EXPORT(180, MmQueryAllocationSize);

uint32_t MmQueryStatistics(uint32_t statistics) {
  // Under the lock that frees, as every export below that checks guest
  // memory and then reads or writes it: another guest thread cannot free the
  // page between the check and the access.
  const MemoryShared hold;
  if (!IsGuestRangeValid(statistics, 4)) return kStatusAccessViolation;
  if (ReadGuest32(statistics) != 36) return kStatusInvalidParameter;
  if (!IsGuestRangeValid(statistics, 36)) return kStatusAccessViolation;
  const MemoryStatisticsRecord s = MemoryStatistics();
  const uint32_t fields[8] = {s.total_pages,
                              s.available_pages,
                              s.committed_virtual_pages * kPageSize,
                              s.committed_virtual_pages * kPageSize,
                              0,
                              s.pool_pages,
                              0,
                              0};
  for (uint32_t i = 0; i < 8; ++i) WriteGuest32(statistics + 4 + 4 * i, fields[i]);
  return kStatusSuccess;
}
KERNEL_EXPORT(181, MmQueryStatistics);

void MmSetAddressProtect(uint32_t address, uint32_t size, uint32_t protection) {}
KERNEL_EXPORT(182, MmSetAddressProtect);

uint32_t NtAllocateVirtualMemory(uint32_t base_pointer, uint32_t zero_bits, uint32_t size_pointer, uint32_t type,
                                 uint32_t protection) {
  // Under the lock that frees: another guest thread cannot take the pages
  // that hold the two values between their check and their use.
  const MemoryExclusive lock(MemoryLock());
  if (!IsGuestRangeValid(base_pointer, 4) || !IsGuestRangeValid(size_pointer, 4)) return kStatusAccessViolation;
  const uint32_t asked_base = ReadGuest32(base_pointer), asked_size = ReadGuest32(size_pointer);
  uint32_t base = asked_base, size = asked_size;
  const uint32_t status = AllocateVirtual(base, size, type, protection);
  if (status != kStatusSuccess) {
    Log(LogWarning, "NtAllocateVirtualMemory %08X+%X type %X failed %08X", asked_base, asked_size, type, status);
    return status;
  }
  WriteGuest32(base_pointer, base);
  WriteGuest32(size_pointer, size);
  return status;
}
KERNEL_EXPORT(184, NtAllocateVirtualMemory);

// The free may take away the memory that holds the two values: they are read
// first, and written back only where the guest still has memory. All of it
// under the lock that frees, so no other guest thread frees those pages
// between a check and the access it allows.
uint32_t NtFreeVirtualMemory(uint32_t base_pointer, uint32_t size_pointer, uint32_t free_type) {
  const MemoryExclusive lock(MemoryLock());
  if (!IsGuestRangeValid(base_pointer, 4) || !IsGuestRangeValid(size_pointer, 4)) return kStatusAccessViolation;
  uint32_t base = ReadGuest32(base_pointer);
  uint32_t size = ReadGuest32(size_pointer);
  const uint32_t status = FreeVirtual(base, size, free_type);
  if (status != kStatusSuccess) return status;
  bool written = true;
  for (const auto& [pointer, value] : {std::pair{base_pointer, base}, std::pair{size_pointer, size}}) {
    if (IsGuestRangeValid(pointer, 4))
      WriteGuest32(pointer, value);
    else
      written = false;
  }
  return written ? kStatusSuccess : kStatusAccessViolation;
}
KERNEL_EXPORT(199, NtFreeVirtualMemory);

uint32_t NtProtectVirtualMemory(uint32_t base_pointer, uint32_t size_pointer, uint32_t protection,
                                uint32_t old_protection_pointer) {
  if (old_protection_pointer != 0 && !StoreGuestWord(old_protection_pointer, 4)) return kStatusAccessViolation;
  return kStatusSuccess;
}
KERNEL_EXPORT(204, NtProtectVirtualMemory);

uint32_t NtQueryVirtualMemory(uint32_t address, uint32_t information) {
  VirtualInfo info;
  if (!QueryVirtual(address, info)) return kStatusInvalidParameter;
  const MemoryShared hold;
  if (!IsGuestRangeValid(information, sizeof(info))) return kStatusAccessViolation;
  std::memcpy(GuestBase + information, &info, sizeof(info));
  return kStatusSuccess;
}
KERNEL_EXPORT(217, NtQueryVirtualMemory);

// Offsets in the guest's copy of an XBE section header.
constexpr uint32_t kSectionVirtualAddress = 4;
constexpr uint32_t kSectionVirtualSize = 8;
constexpr uint32_t kSectionRawAddress = 12;
constexpr uint32_t kSectionRawSize = 16;
constexpr uint32_t kSectionName = 20;
constexpr uint32_t kSectionReferences = 24;
constexpr uint32_t kSectionHeaderSize = 56;

// Section loads run one at a time: a thread loading a section that another
// is still filling returns only once it is filled.
HostMutex g_section_loads;

// Zeroes the section and copies its raw data into it in pieces, each checked
// and written under a shared hold of its own: another guest thread may free
// the pages meanwhile, and a large section on fresh pages never keeps the
// mixer (or a free) waiting for the whole load.
void FillSection(uint32_t address, uint32_t size, const uint8_t* raw, uint32_t raw_size) {
  constexpr uint32_t kPiece = 256 * 1024;
  for (uint32_t done = 0; done < size;) {
    const uint32_t length = std::min(kPiece, size - done);
    const MemoryShared hold;
    if (!IsGuestRangeValid(address + done, length)) return;
    const uint32_t copied = done < raw_size ? std::min(length, raw_size - done) : 0;
    if (copied) std::memcpy(GuestBase + address + done, raw + done, copied);
    std::memset(GuestBase + address + done + copied, 0, length - copied);
    done += length;
  }
}

// The section's name for the log (at most 63 characters), read under the
// caller's hold into a buffer of its own: nothing is allocated under it.
void ReadSectionName(uint32_t address, char (&name)[64]) {
  uint32_t n = 0;
  for (; n + 1 < sizeof name && IsGuestRangeValid(address + n, 1); ++n)
    if ((name[n] = char(LoadGuest8(address + n))) == 0) break;
  name[n] = 0;
}

// Loaded and cleared on the first reference only; later loads just count,
// so data the game wrote into the section survives. The pages are committed
// and the reference counted under the exclusive lock; the fill comes after.
uint32_t XeLoadSection(uint32_t header) {
  const std::lock_guard<HostMutex> one_load(g_section_loads);
  uint32_t address = 0, size = 0, raw_address = 0, raw_size = 0;
  char name[64];
  {
    const MemoryExclusive lock(MemoryLock());
    if (!IsGuestRangeValid(header, kSectionHeaderSize)) return kStatusAccessViolation;
    const uint32_t references = ReadGuest32(header + kSectionReferences);
    if (references != 0) {
      WriteGuest32(header + kSectionReferences, references + 1);
      return kStatusSuccess;
    }
    address = ReadGuest32(header + kSectionVirtualAddress);
    size = ReadGuest32(header + kSectionVirtualSize);
    raw_address = ReadGuest32(header + kSectionRawAddress);
    raw_size = ReadGuest32(header + kSectionRawSize);
    ReadSectionName(ReadGuest32(header + kSectionName), name);
    // A failed commit is logged by the allocator; the game is told success
    // as on the console, but nothing is written where no memory is.
    if (size != 0 && !(CommitGuestRange(address, size) && IsGuestRangeValid(address, size))) size = 0;
    // Counted once the pages are there: a thread that sees the count finds
    // them committed (and waits for the fill if it loads too).
    WriteGuest32(header + kSectionReferences, 1);
  }
  const XbeImage* image = CurrentXbe;
  const bool has_raw = image && uint64_t(raw_address) + raw_size <= image->bytes.size();
  FillSection(address, size, has_raw ? image->bytes.data() + raw_address : nullptr, has_raw ? raw_size : 0);
  Log(LogVerbose, "XeLoadSection %s at %08X", name, address);
  return kStatusSuccess;
}
KERNEL_EXPORT(327, XeLoadSection);

// Counted down under the exclusive lock, as the loads count up: two threads
// unloading at once must not lose a reference.
uint32_t XeUnloadSection(uint32_t header) {
  const MemoryExclusive lock(MemoryLock());
  if (!IsGuestRangeValid(header, kSectionHeaderSize)) return kStatusAccessViolation;
  const uint32_t references = ReadGuest32(header + kSectionReferences);
  if (references == 0) return kStatusInvalidParameter;
  WriteGuest32(header + kSectionReferences, references - 1);
  return kStatusSuccess;
}
KERNEL_EXPORT(328, XeUnloadSection);

}  // namespace

}  // namespace kernel
