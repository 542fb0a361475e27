#include "kernel/data_exports.h"

#include <cstring>
#include <iterator>
#include <thread>

#include "kernel/clock.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"

namespace kernel {

namespace {

struct DataExport {
  uint32_t ordinal;
  const char* name;
  uint32_t size;
};

// In registration order; the bump allocator gives each the next 16-byte
// aligned address from 0x80001000. The key exports hold zeros: this kernel
// carries no key material. The object types exist so that imports resolve.
constexpr DataExport kDataExports[] = {
    {156, "KeTickCount", 4},
    {164, "LaunchDataPage", 4},
    {322, "XboxHardwareInfo", 8},
    {324, "XboxKrnlVersion", 8},
    {326, "XeImageFileName", 72},
    {41, "HalDiskModelNumber", 56},
    {42, "HalDiskSerialNumber", 40},
    {40, "HalDiskCachePartitionCount", 4},
    {356, "HalBootSMCVideoMode", 4},
    {323, "XboxHDKey", 16},
    {325, "XboxSignatureKey", 16},
    {353, "XboxLANKey", 16},
    {354, "XboxAlternateSignatureKeys", 256},
    {355, "XePublicKeyData", 284},
    {16, "ExEventObjectType", 32},
    {71, "IoFileObjectType", 32},
    {259, "PsThreadObjectType", 32},
    {357, "IdexChannelObject", 64},
    {22, "ExMutantObjectType", 32},
    {30, "ExSemaphoreObjectType", 32},
    {31, "ExTimerObjectType", 32},
    {64, "IoCompletionObjectType", 32},
    {70, "IoDeviceObjectType", 32},
    {240, "ObDirectoryObjectType", 32},
    {249, "ObSymbolicLinkObjectType", 32},
    {88, "KdDebuggerEnabled", 4},
    {89, "KdDebuggerNotPresent", 4},
    {120, "KeInterruptTime", 12},
    {154, "KeSystemTime", 12},
    {157, "KeTimeIncrement", 4},
    {321, "XboxEEPROMKey", 16},
};
static_assert(std::size(kDataExports) == 31);

uint32_t g_launch_data_page = 0;

const bool g_registered = (RegisterKernelExports(), true);

// ANSI_STRING {u16 Length, u16 MaximumLength, u32 Buffer} with its text
// right behind it at + 8.
void WriteAnsiString(uint32_t address, const char* text) {
  const uint16_t length = uint16_t(std::strlen(text));
  std::memcpy(GuestBase + address + 8, text, length + 1);
  WriteGuest16(address, length);
  WriteGuest16(address + 2, uint16_t(length + 1));
  WriteGuest32(address + 4, address + 8);
}

}  // namespace

void RegisterKernelExports() {
  for (const DataExport& e : kDataExports) x86_register_kernel_data(e.ordinal, e.name, e.size);
}

uint32_t LaunchDataPageAddress() { return g_launch_data_page; }

void InitKernelData() {
  const uint32_t tick_count = x86_kernel_data_address(156);
  g_launch_data_page = x86_kernel_data_address(164);
  WriteGuest32(g_launch_data_page, 0);

  const uint32_t hardware = x86_kernel_data_address(322);
  WriteGuest32(hardware, 0x20);
  GuestBase[hardware + 4] = 0xD3;
  GuestBase[hardware + 5] = 0xB1;

  const uint32_t version = x86_kernel_data_address(324);
  const uint16_t kernel_version[] = {1, 0, 5838, 1};
  for (int i = 0; i < 4; ++i) WriteGuest16(version + 2 * i, kernel_version[i]);

  WriteAnsiString(x86_kernel_data_address(326), "\\Device\\CdRom0\\default.xbe");
  WriteAnsiString(x86_kernel_data_address(41), "XALT HARD DISK");
  WriteAnsiString(x86_kernel_data_address(42), "0000000000000000");
  WriteGuest32(x86_kernel_data_address(40), 3);
  WriteGuest32(x86_kernel_data_address(356), 0);

  // An empty doubly linked list head at + 40: both links point at itself.
  const uint32_t idex = x86_kernel_data_address(357);
  WriteGuest32(idex + 40, idex + 40);
  WriteGuest32(idex + 44, idex + 40);

  GuestBase[x86_kernel_data_address(89)] = 1;  // KdDebuggerNotPresent
  WriteGuest32(x86_kernel_data_address(157), 10000);  // 100-ns units per 1 ms tick

  StartClock(tick_count, x86_kernel_data_address(120), x86_kernel_data_address(154));
}

}  // namespace kernel
