#include "kernel/memory.h"

#include <windows.h>

namespace kernel {

uint8_t* GuestBase = nullptr;

bool IsGuestAddressValid(uint32_t address) {
  if (!GuestBase) return false;
  MEMORY_BASIC_INFORMATION info;
  if (!VirtualQuery(GuestBase + address, &info, sizeof info)) return false;
  return info.State == MEM_COMMIT && !(info.Protect & (PAGE_NOACCESS | PAGE_GUARD));
}

}  // namespace kernel
