// The hardware layer, the file cache and the network PHY: fixed answers of
// one console, and the two ways the title leaves (return to the firmware,
// shutdown).
#include <atomic>
#include <cstring>
#include <string>

#include "host/log.h"
#include "kernel/boot.h"
#include "kernel/devices.h"
#include "kernel/export_table.h"
#include "kernel/guest_check.h"
#include "kernel/relaunch.h"
#include "kernel/thunk.h"
#include "runtime/runtime.h"

namespace kernel {

namespace {

constexpr uint32_t kLaunchDataPageOrdinal = 164;
constexpr uint32_t kRebootRoutine = 2;
constexpr uint32_t kLaunchPathOffset = 8;
constexpr uint32_t kLaunchPathMax = 520;
constexpr uint32_t kLaunchPageSize = 4096;
constexpr uint32_t kReturnDumpWords = 256;

std::atomic<uint32_t> g_file_cache_size{16};

[[noreturn]] void QuitToFirmware(X86Context& ctx) {
  x86_dump_registers(ctx, kReturnDumpWords);
  ExitProcessWithCode(0);
}

// The title asked to reboot into the image its launch page names. An image
// the port has translated is started as a new instance with the page; any
// other path (or one the page does not end within its 520 bytes) quits.
void RelaunchWithLaunchPage(uint32_t page) {
  if (!IsGuestRangeValid(page, kLaunchPageSize)) {
    Log(LogWarning, "HalReturnToFirmware: the launch page at %08X is not in guest memory", page);
    return;
  }
  const char* text = reinterpret_cast<const char*>(GuestBase + page + kLaunchPathOffset);
  const size_t length = strnlen(text, kLaunchPathMax);
  const std::string path(text, length);
  const char* code = length < kLaunchPathMax ? FindTranslatedImage(path) : nullptr;
  if (!code) {
    Log(LogWarning, "HalReturnToFirmware: %s is no recompiled image", path.c_str());
    return;
  }
  // A launch file that cannot be written is logged; the new instance then
  // starts without the launch data.
  WriteLaunchFile(GuestBase + page, kLaunchPageSize);
  Log(LogVerbose, "relaunching into %s", path.c_str());
  Relaunch(code);
}

void HalReturnToFirmware(X86Context& ctx, uint32_t routine) {
  Log(LogVerbose, "HalReturnToFirmware(%u): the title asked to leave", routine);
  const uint32_t page_export = x86_kernel_data_address(kLaunchDataPageOrdinal);
  const uint32_t page = page_export ? ReadGuest32(page_export) : 0;
  if (page != 0 && routine == kRebootRoutine) RelaunchWithLaunchPage(page);
  QuitToFirmware(ctx);
}
KERNEL_EXPORT(49, HalReturnToFirmware);

void HalInitiateShutdown() { ExitProcessWithCode(0); }
KERNEL_EXPORT(360, HalInitiateShutdown);

uint32_t HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t register_number, uint32_t buffer,
                              uint32_t length, uint8_t write) {
  // Reads find no device: zeros. Writes go nowhere.
  if (write == 0 && IsGuestRangeValid(buffer, length)) std::memset(GuestBase + buffer, 0, length);
  return 0;
}
KERNEL_EXPORT(46, HalReadWritePCISpace);

uint32_t HalRegisterShutdownNotification(uint32_t registration, uint32_t register_flag) { return 0; }
KERNEL_EXPORT(47, HalRegisterShutdownNotification);

uint32_t HalIsResetOrShutdownPending() { return 0; }
KERNEL_EXPORT(358, HalIsResetOrShutdownPending);

uint32_t HalEnableSecureTrayEject() { return 0; }
KERNEL_EXPORT(365, HalEnableSecureTrayEject);

uint32_t HalWriteSMCScratchRegister(uint32_t value) { return 0; }
KERNEL_EXPORT(366, HalWriteSMCScratchRegister);

// The file-cache size is only remembered; nothing else uses it.
uint32_t FscGetCacheSize() { return g_file_cache_size.load(); }
KERNEL_EXPORT(35, FscGetCacheSize);

uint32_t FscSetCacheSize(uint32_t size) {
  g_file_cache_size.store(size);
  return 0;
}
KERNEL_EXPORT(37, FscSetCacheSize);

uint32_t FscInvalidateIdleBlocks() { return 0; }
KERNEL_EXPORT(36, FscInvalidateIdleBlocks);

uint32_t PhyGetLinkState(uint32_t verify) { return 0; }
KERNEL_EXPORT(252, PhyGetLinkState);

uint32_t PhyInitialize(uint32_t force_reset, uint32_t parameter) { return 0; }
KERNEL_EXPORT(253, PhyInitialize);

}  // namespace

}  // namespace kernel
