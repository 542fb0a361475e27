#pragma once
// Checks that a guest pointer handed to a kernel function can be read or
// written before the host touches it: the game may pass wild addresses, and
// those must turn into a status for the game, never into a host fault.
#include <cstdint>

#include "kernel/memory.h"

namespace kernel {

// True when every byte of [address, address + size) lies on readable guest
// pages (one check per page). Address 0 and a range that wraps are never valid.
inline bool IsGuestRangeValid(uint32_t address, uint32_t size) {
  if (address == 0 || size == 0) return false;
  const uint64_t last = uint64_t(address) + size - 1;
  if (last > 0xFFFFFFFFull) return false;
  for (uint64_t page = address & ~uint64_t(0xFFF); page <= last; page += 0x1000)
    if (!IsGuestAddressValid(page < address ? address : uint32_t(page))) return false;
  return true;
}

// An optional guest pointer: 0, or a valid range.
inline bool IsOptionalGuestRangeValid(uint32_t address, uint32_t size) {
  return address == 0 || IsGuestRangeValid(address, size);
}

// Small loads and stores of guest fields, beside memory.h's 32-bit ones.
inline int32_t LoadGuestI32(uint32_t address) { return int32_t(ReadGuest32(address)); }
inline uint8_t LoadGuest8(uint32_t address) { return GuestBase[address]; }
inline void StoreGuest8(uint32_t address, uint8_t value) { GuestBase[address] = value; }
inline uint16_t LoadGuest16(uint32_t address) {
  uint16_t value;
  __builtin_memcpy(&value, GuestBase + address, 2);
  return value;
}
inline void StoreGuest16(uint32_t address, uint16_t value) { __builtin_memcpy(GuestBase + address, &value, 2); }
inline int64_t LoadGuestI64(uint32_t address) {
  int64_t value;
  __builtin_memcpy(&value, GuestBase + address, 8);
  return value;
}
inline void StoreGuest64(uint32_t address, uint64_t value) { __builtin_memcpy(GuestBase + address, &value, 8); }

}  // namespace kernel
