// Critical sections and critical regions. LockCount is changed only by
// atomic operations; RecursionCount and OwningThread only by the owner.
#include "kernel/critical_sections.h"

#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/thunk.h"

namespace kernel {
namespace {

int32_t* LockCount(uint32_t critical_section) {
  return reinterpret_cast<int32_t*>(GuestBase + critical_section + kCriticalSectionLockCount);
}

void TakeOwnership(uint32_t critical_section, uint32_t owner) {
  WriteGuest32(critical_section + kCriticalSectionOwningThread, owner);
  WriteGuest32(critical_section + kCriticalSectionRecursionCount, 1);
}

void AddRecursion(uint32_t critical_section, int32_t delta) {
  const uint32_t address = critical_section + kCriticalSectionRecursionCount;
  WriteGuest32(address, ReadGuest32(address) + uint32_t(delta));
}

}  // namespace

void EnterGuestCriticalSection(uint32_t critical_section) {
  if (!IsGuestRangeValid(critical_section, kCriticalSectionSize)) return;
  const uint32_t owner = CurrentOwnerIdentity();
  if (__atomic_add_fetch(LockCount(critical_section), 1, __ATOMIC_SEQ_CST) == 0) {
    TakeOwnership(critical_section, owner);
  } else if (ReadGuest32(critical_section + kCriticalSectionOwningThread) == owner) {
    AddRecursion(critical_section, 1);
  } else {
    // The leaving owner signals the synchronization event once per waiter.
    WaitForObjects(std::vector<ObjectRef>(1, BindDispatcherObject(critical_section)), false, kNoTimeout, false);
    TakeOwnership(critical_section, owner);
  }
}

void LeaveGuestCriticalSection(uint32_t critical_section) {
  if (!IsGuestRangeValid(critical_section, kCriticalSectionSize)) return;
  AddRecursion(critical_section, -1);
  if (ReadGuest32(critical_section + kCriticalSectionRecursionCount) != 0) {
    __atomic_sub_fetch(LockCount(critical_section), 1, __ATOMIC_SEQ_CST);
    return;
  }
  WriteGuest32(critical_section + kCriticalSectionOwningThread, 0);
  if (__atomic_sub_fetch(LockCount(critical_section), 1, __ATOMIC_SEQ_CST) < 0) return;
  if (ObjectRef event = BindDispatcherObject(critical_section)) SignalObject(*event);
}

namespace {

uint32_t RtlInitializeCriticalSection(uint32_t critical_section) {
  if (!IsGuestRangeValid(critical_section, kCriticalSectionSize)) return 0;
  __builtin_memset(GuestBase + critical_section, 0, kCriticalSectionSize);
  StoreGuest8(critical_section + kHeaderType, 1);  // a synchronization event
  StoreGuest8(critical_section + 2, 4);
  WriteGuest32(critical_section + kHeaderSerial, critical_section + 8);
  WriteGuest32(critical_section + kHeaderMagic, critical_section + 8);
  WriteGuest32(critical_section + kCriticalSectionLockCount, 0xFFFFFFFF);
  return 0;
}
KERNEL_EXPORT(291, RtlInitializeCriticalSection);

uint32_t RtlEnterCriticalSection(uint32_t critical_section) {
  EnterGuestCriticalSection(critical_section);
  return 0;
}
KERNEL_EXPORT(277, RtlEnterCriticalSection);

uint32_t RtlEnterCriticalSectionAndRegion(uint32_t critical_section) {
  EnterGuestCriticalSection(critical_section);
  return 0;
}
KERNEL_EXPORT(278, RtlEnterCriticalSectionAndRegion);

uint32_t RtlLeaveCriticalSection(uint32_t critical_section) {
  LeaveGuestCriticalSection(critical_section);
  return 0;
}
KERNEL_EXPORT(294, RtlLeaveCriticalSection);

uint32_t RtlLeaveCriticalSectionAndRegion(uint32_t critical_section) {
  LeaveGuestCriticalSection(critical_section);
  return 0;
}
KERNEL_EXPORT(295, RtlLeaveCriticalSectionAndRegion);

bool RtlTryEnterCriticalSection(uint32_t critical_section) {
  if (!IsGuestRangeValid(critical_section, kCriticalSectionSize)) return false;
  const uint32_t owner = CurrentOwnerIdentity();
  int32_t free = -1;
  if (__atomic_compare_exchange_n(LockCount(critical_section), &free, 0, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST)) {
    TakeOwnership(critical_section, owner);
    return true;
  }
  if (ReadGuest32(critical_section + kCriticalSectionOwningThread) != owner) return false;
  __atomic_add_fetch(LockCount(critical_section), 1, __ATOMIC_SEQ_CST);
  AddRecursion(critical_section, 1);
  return true;
}
KERNEL_EXPORT(306, RtlTryEnterCriticalSection);

uint32_t KeEnterCriticalRegion() { return 0; }
KERNEL_EXPORT(101, KeEnterCriticalRegion);

uint32_t KeLeaveCriticalRegion() { return 0; }
KERNEL_EXPORT(122, KeLeaveCriticalRegion);

}  // namespace
}  // namespace kernel
