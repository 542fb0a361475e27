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
#include "tests/game/d3d_device.h"

namespace {

using namespace d3dsample;

enum : uint32_t { kReturn = 0x00011FE0 };

constexpr KernelCaller<kReturn> Kernel;
constexpr OverrideCaller<kReturn> CallOverride;

// One NV2A method header at put and its data words for consecutive methods.
template <uint32_t N>
void PushMethods(uint8_t* base, uint32_t method, const uint32_t (&data)[N]) {
  uint32_t put = Read32(base, kPut);
  Write32(base, put, (N << 18) | method);
  put += 4;
  for (uint32_t w : data) {
    Write32(base, put, w);
    put += 4;
  }
  Write32(base, kPut, put);
}

// The render target as the game's library sets it up: the colour surface of
// width x height at its data address, X8R8G8B8, without depth.
void PushTarget(uint8_t* base, uint32_t data, uint32_t width, uint32_t height) {
  const uint32_t surface[] = {width << 16, height << 16, 0x5, width * 4, data, 0};
  PushMethods(base, 0x200, surface);
}

// The clear of the whole width x height target to one colour.
void PushClear(uint8_t* base, uint32_t color, uint32_t width, uint32_t height) {
  const uint32_t value[] = {color}, rect[] = {(width - 1) << 16, (height - 1) << 16}, flags[] = {0xF0};
  PushMethods(base, 0x1D90, value);
  PushMethods(base, 0x1D98, rect);
  PushMethods(base, 0x1D94, flags);
}

}  // namespace

// Frame n clears to a colour of its own, so that a presented picture tells
// which clear reached it.
uint32_t FrameColor(uint32_t frame) { return 0xFF000000u | ((0x30u + 0x30u * frame) << 16) | 0x6090u; }

// stdcall (frames): makes the device, sets a gamma ramp, presents `frames`
// frames, each after a vertical blank, and keeps the last one displayed;
// returns the device's swap counter.
extern "C" __declspec(dllexport) void D3dRun(X86Context& ctx, uint8_t* base) {
  const uint32_t frames = Arg(ctx, base, 0);
  WritePresentationParameters(base);
  ctx.ecx = kDeviceOut;
  CallOverride(ctx, base, sub_004B85F0, kParameters);
  for (uint32_t i = 0; i < 768; ++i) base[kRamp + i] = uint8_t(255 - (i & 255));
  CallOverride(ctx, base, sub_FFFF002C, 0, kRamp);
  CallOverride(ctx, base, sub_FFFF0020);  // the render target's header
  PushTarget(base, Read32(base, ctx.eax + 4), 640, 480);
  uint32_t swaps = 0;
  uint32_t vblank = Read32(base, kVblankCount);
  for (uint32_t frame = 0; frame < frames; ++frame) {
    // One frame per vertical blank: the event stays signalled for a moment
    // after each one, so the count tells a new blank from the last.
    while (Read32(base, kVblankCount) == vblank) Kernel(ctx, base, kKeWaitForSingleObject, kVblankEvent, 0, 0, 0, 0);
    vblank = Read32(base, kVblankCount);
    PushClear(base, FrameColor(frame), 640, 480);
    CallOverride(ctx, base, sub_004B9740);
    swaps = ctx.eax;
  }
  CallOverride(ctx, base, sub_FFFF0029);
  ctx.eax = swaps;
  ctx.esp += 8;
}
