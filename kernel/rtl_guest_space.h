#pragma once
// The runtime library's view of the program's guest space, and the string
// helpers other kernel parts call with guest addresses.
#include <cstdint>

#include "kernel/rtl_guest_access.h"

namespace kernel {

// Guest memory at GuestBase: a range is usable when every page of it is in a
// physical view or committed; blocks come from the kernel pool.
const GuestAccess& GuestSpace();

// Comparison of two guest ANSI_STRING (UNICODE_STRING) records: the first
// differing byte (unit) pair's difference, else Length 1 - Length 2 (in
// units). A record that is not guest memory reads as an empty string.
int32_t CompareGuestStrings(uint32_t first, uint32_t second, bool case_insensitive);
int32_t CompareGuestUnicodeStrings(uint32_t first, uint32_t second, bool case_insensitive);

}  // namespace kernel
