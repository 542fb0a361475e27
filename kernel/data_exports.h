#pragma once
// The kernel's 31 data exports: guest memory at fixed addresses in the first
// megabyte of physical memory, registered before wWinMain and filled at boot.
#include <cstdint>

namespace kernel {

// Registers the data exports in their fixed order (the order decides their
// guest addresses). Runs once as a static initialiser.
void RegisterKernelExports();

// Writes the boot values and starts the clock thread. Called once by boot,
// after the guest space exists.
void InitKernelData();

// Guest address of LaunchDataPage, remembered by InitKernelData (boot writes
// the restored launch page's address there; the firmware return reads it).
uint32_t LaunchDataPageAddress();

}  // namespace kernel
