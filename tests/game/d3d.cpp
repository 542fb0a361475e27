// The sample title's small Direct3D library, in the form the game's own takes:
// it keeps its device block at the title's addresses, writes NV2A commands
// into the push buffer at `put`, and calls the executable's overrides for
// what touches the display: device creation, the gamma ramp, a loop of
// clears and presents paced by the vertical-blank event, and keeping the
// displayed image for a relaunch.
//
// Guest memory: the ".d3d" section at 0x004C3000..0x004C7000 holds the
// device block (0x004C3900), the device pointer (0x004C5DA8), the render- and
// stage-state arrays; the presentation parameters at 0x004C6100, the device
// out word at 0x004C6180 and the gamma ramp at 0x004C6200 are this file's.
#include "tests/game/guest.h"

#define IMPORTED(name) extern "C" __declspec(dllimport) void name(X86Context& ctx, uint8_t* base)
IMPORTED(sub_004B85F0);  // Direct3D_CreateDevice
IMPORTED(sub_004B9740);  // D3DDevice_Swap
IMPORTED(sub_FFFF0029);  // D3DDevice_PersistDisplay
IMPORTED(sub_FFFF002C);  // D3DDevice_SetGammaRamp

namespace {

enum : uint32_t {
  kDevice = 0x004C3900,
  kPut = kDevice + 0x0000,
  kVblankEvent = kDevice + 0x1DBC,
  kVblankCount = kDevice + 0x1DE8,
  kParameters = 0x004C6100,
  kDeviceOut = 0x004C6180,
  kRamp = 0x004C6200,
  kKeWaitForSingleObject = 159,
  kReturn = 0x00011FE0,
};

constexpr KernelCaller<kReturn> Kernel;

template <typename... A>
void CallOverride(X86Context& ctx, uint8_t* base, void (*function)(X86Context&, uint8_t*), A... args) {
  const uint32_t values[] = {uint32_t(args)..., 0};
  for (int i = int(sizeof...(A)); i-- > 0;) Push(ctx, base, values[i]);
  Push(ctx, base, kReturn);
  function(ctx, base);  // pops its arguments
}

// An NV2A method header and its data at put: colour clear of the whole target.
void PushClear(uint8_t* base, uint32_t color) {
  uint32_t put = Read32(base, kPut);
  const uint32_t words[] = {(1u << 18) | 0x1D90, color, (1u << 18) | 0x1D94, 0xF3};
  for (uint32_t w : words) {
    Write32(base, put, w);
    put += 4;
  }
  Write32(base, kPut, put);
}

}  // namespace

// stdcall (frames): makes the device, sets a gamma ramp, presents `frames`
// frames, each after a vertical blank, and keeps the last one displayed;
// returns the device's swap counter.
extern "C" __declspec(dllexport) void D3dRun(X86Context& ctx, uint8_t* base) {
  const uint32_t frames = Arg(ctx, base, 0);
  for (uint32_t i = 0; i < 64; i += 4) Write32(base, kParameters + i, 0);
  Write32(base, kParameters + 0, 640);
  Write32(base, kParameters + 4, 480);
  Write32(base, kParameters + 8, 0x07);   // X8R8G8B8
  Write32(base, kParameters + 12, 1);     // one back buffer
  Write32(base, kParameters + 32, 1);     // auto depth-stencil
  Write32(base, kParameters + 36, 0x2A);  // D24S8
  ctx.ecx = kDeviceOut;
  CallOverride(ctx, base, sub_004B85F0, kParameters);
  for (uint32_t i = 0; i < 768; ++i) base[kRamp + i] = uint8_t(255 - (i & 255));
  CallOverride(ctx, base, sub_FFFF002C, 0, kRamp);
  uint32_t swaps = 0;
  uint32_t vblank = Read32(base, kVblankCount);
  for (uint32_t frame = 0; frame < frames; ++frame) {
    // One frame per vertical blank: the event stays signalled for a moment
    // after each one, so the count tells a new blank from the last.
    while (Read32(base, kVblankCount) == vblank) Kernel(ctx, base, kKeWaitForSingleObject, kVblankEvent, 0, 0, 0, 0);
    vblank = Read32(base, kVblankCount);
    PushClear(base, 0xFF000000 | frame);
    CallOverride(ctx, base, sub_004B9740);
    swaps = ctx.eax;
  }
  CallOverride(ctx, base, sub_FFFF0029);
  ctx.eax = swaps;
  ctx.esp += 8;
}
