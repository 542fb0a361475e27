// The sample title's reboot into itself, as a console title does it: it
// fills a launch data page, points the kernel's LaunchDataPage at it and
// returns to the firmware asking for a reboot. The image started again finds
// the page through LaunchDataPage and reports it. A run reboots only when the
// file E:\relaunch.txt exists, so that the other scenarios run once.
//
// Guest memory: the launch page at 0x0001A000 (4096 bytes, in the .data
// section's zero-filled tail).
#include "tests/game/guest.h"

extern "C" void FsReadPart(X86Context& ctx, uint8_t* base);

namespace {

enum : uint32_t {
  kDbgPrint = 8,
  kHalReturnToFirmware = 49,
  kLaunchDataPageSlot = 29,  // the thunk-table slot of LaunchDataPage (default.toml)
  kThunkTable = 0x00012000,
  kLaunchPage = 0x0001A000,
  kText = 0x0001A000 + 0x800,  // this routine's strings, inside the page's unused part
  kLaunchTypeReboot = 1,
  kReturnToDashboard = 1,
  kReboot = 2,
};

constexpr KernelCaller<0x00011FE8> Kernel;

uint32_t LaunchDataPageVariable(uint8_t* base) { return Read32(base, kThunkTable + 4 * kLaunchDataPageSlot); }

uint32_t CopyText(uint8_t* base, uint32_t at, const char* text) {
  uint32_t n = 0;
  for (; text[n]; ++n) base[at + n] = uint8_t(text[n]);
  base[at + n] = 0;
  return at;
}

}  // namespace

// A run started by the reboot: reports its launch data and leaves; returns
// in a first run. stdcall, no arguments.
extern "C" __declspec(dllexport) void RlReportRelaunch(X86Context& ctx, uint8_t* base) {
  const uint32_t page = Read32(base, LaunchDataPageVariable(base));
  if (page == 0) {
    ctx.esp += 4;
    return;
  }
  const uint32_t format = CopyText(base, kText, "sample: relaunched, launch data type %u for %s\n");
  Kernel(ctx, base, kDbgPrint, format, Read32(base, page), page + 8);
  ctx.esp += 12;  // DbgPrint is cdecl
  Kernel(ctx, base, kHalReturnToFirmware, kReturnToDashboard);
}

// Reboots into the sample's own image when E:\relaunch.txt exists; returns
// otherwise. stdcall (files block): the file routines' block to read with.
extern "C" __declspec(dllexport) void RlRelaunchIfAsked(X86Context& ctx, uint8_t* base) {
  const uint32_t files_block = Arg(ctx, base, 0);
  const uint32_t path = CopyText(base, kText, "E:\\relaunch.txt");
  const uint32_t values[] = {files_block, path, 0, 4};
  for (int i = 3; i >= 0; --i) Push(ctx, base, values[i]);
  Push(ctx, base, 0x00011FE4);
  FsReadPart(ctx, base);
  if (ctx.eax != 0) {
    ctx.esp += 8;
    return;
  }
  for (uint32_t i = 0; i < 4096; i += 4) Write32(base, kLaunchPage + i, 0);
  Write32(base, kLaunchPage, kLaunchTypeReboot);
  CopyText(base, kLaunchPage + 8, "D:\\default.xbe");
  Write32(base, LaunchDataPageVariable(base), kLaunchPage);
  Kernel(ctx, base, kHalReturnToFirmware, kReboot);
}
