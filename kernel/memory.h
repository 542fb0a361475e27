#pragma once
// The 4 GB guest address space as the host sees it.
#include <cstdint>

namespace kernel {

// Host address of guest address 0; guest address a lives at GuestBase + a.
extern uint8_t* GuestBase;

// True when the guest address can be read: inside the space and committed.
bool IsGuestAddressValid(uint32_t address);

inline uint32_t ReadGuest32(uint32_t address) {
  uint32_t value;
  __builtin_memcpy(&value, GuestBase + address, 4);
  return value;
}
inline void WriteGuest32(uint32_t address, uint32_t value) {
  __builtin_memcpy(GuestBase + address, &value, 4);
}

}  // namespace kernel
