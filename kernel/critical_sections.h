#pragma once
// The game's critical sections: taken in guest memory without the kernel
// while uncontended; contention blocks on the event in the section's header.
#include <cstdint>

namespace kernel {

// RTL_CRITICAL_SECTION field offsets (the first 16 bytes are the event).
constexpr uint32_t kCriticalSectionLockCount = 16;
constexpr uint32_t kCriticalSectionRecursionCount = 20;
constexpr uint32_t kCriticalSectionOwningThread = 24;
constexpr uint32_t kCriticalSectionSize = 28;

void EnterGuestCriticalSection(uint32_t critical_section);
void LeaveGuestCriticalSection(uint32_t critical_section);

}  // namespace kernel
