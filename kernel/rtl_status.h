#pragma once
// Status codes of the kernel translated into the error codes of the console's
// Win32-style API (what GetLastError reports after a failed call).
#include <cstdint>

namespace kernel {

// The error code of a status: a fixed table of the statuses the kernel
// produces; any other status gives 0 below 0x40000000 (success and
// informational codes) and 317 (ERROR_MR_MID_NOT_FOUND) otherwise.
uint32_t NtStatusToDosError(uint32_t status);

}  // namespace kernel
