// Present and what surrounds it: the swap of the game's surfaces, the present
// of a given surface, display persistence across a relaunch, the gamma ramp
// and the raster status.
#include "gpu/d3d_device.h"

#include <chrono>
#include <cstring>

#include "gpu/device_rules.h"
#include "gpu/push_buffer.h"
#include "host/frame_pacing.h"
#include "host/handover.h"
#include "host/log.h"
#include "host/splash.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "runtime/override.h"

namespace gpu {

namespace {

using kernel::ReadGuest32;
using kernel::WriteGuest32;

constexpr uint32_t kInvalidCall = 0x8876086C;  // D3DERR_INVALIDCALL
constexpr uint32_t kRampBytes = 768;

uint32_t SwapCounterAddress() { return device::Address + device::SwapCounter; }

// Ends an override the way the guest function would: the result goes into eax, then the return
// address (4 bytes) and the arguments come off the stack. With 8 argument bytes esp moves by 12; a
// wrong count leaves the guest stack crooked after the call.
void Finish(X86Context& ctx, uint32_t eax, uint32_t argumentBytes) {
  ctx.eax = eax;
  ctx.esp += 4 + argumentBytes;
}

// The front and back buffers trade their memory: surface i takes what
// surface i - 1 had, surface 0 what the last one had.
void RotateSurfaces() {
  // The headers stay where they are and only their Data and Lock words move, so header addresses
  // the game holds remain valid. With three surfaces holding A, B, C the result is C, A, B.
  const uint32_t count = SwapChain.count;
  // One surface has nothing to trade with, and with none count - 1 would wrap around.
  if (count < 2) return;
  const uint32_t last = SwapChain.headers[count - 1];
  // Saved first, because the first pass of the loop overwrites the last header.
  const uint32_t data = ReadGuest32(last + surface::Data), lock = ReadGuest32(last + surface::Lock);
  // Runs downwards so that each header is read before it is overwritten; upwards, surface 0's
  // memory would spread to every header.
  for (uint32_t i = count - 1; i >= 1; --i) {
    WriteGuest32(SwapChain.headers[i] + surface::Data, ReadGuest32(SwapChain.headers[i - 1] + surface::Data));
    WriteGuest32(SwapChain.headers[i] + surface::Lock, ReadGuest32(SwapChain.headers[i - 1] + surface::Lock));
  }
  WriteGuest32(SwapChain.headers[0] + surface::Data, data);
  WriteGuest32(SwapChain.headers[0] + surface::Lock, lock);
}

}  // namespace

// Shows the given surface as it stands: unlike the swap below, it neither walks the push buffer
// nor paces the frame nor rotates the chain.
void PresentSurface(uint32_t header) {
  EndSplash();
  std::lock_guard<GraphicsMutex> lock(D3DMutex);
  // fetch_add returns the value before the addition, so the first present has count 1.
  const uint32_t count = HostSwapCount.fetch_add(1) + 1;
  kernel::SetSavedDataAddress(0);
  if (count == 60 || count == 600) {
    const uint32_t* counters = MethodCounters();
    // Counter m belongs to method 4 * m: index 0x98 is method 0x260.
    for (uint32_t m = 0; m < 2048; ++m)
      if (counters[m]) Log(LogVerbose, "d3d: method %04X seen %u times", m * 4, counters[m]);
  }
  const SurfaceRef ref = SurfaceRefOf(header);
  if (count <= 4)
    Log(LogVerbose, "d3d: PresentSurface %08X, data %08X format %08X size %08X", header, ref.data, ref.format,
        ref.size);
  if (CurrentBackend) CurrentBackend->Present(ref);
  WriteGuest32(SwapCounterAddress(), ReadGuest32(SwapCounterAddress()) + 1);
}

}  // namespace gpu

using namespace gpu;

// D3DDevice_Swap(): the device swap counter after the increment.
VARNIX_OVERRIDE(sub_004B9740) {
  EndSplash();
  // The hand-over waits for two presented frames and a renderer that has
  // finished them, so the new window never shows an empty picture.
  if (IsHandoverPending() && HostSwapCount.load() >= 2) {
    {
      // The inner scope releases this lock before CompleteHandover is called.
      std::lock_guard<GraphicsMutex> lock(D3DMutex);
      if (CurrentBackend) CurrentBackend->WaitIdle();
    }
    CompleteHandover();
  }
  uint32_t swaps;
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    HostSwapCount.fetch_add(1);
    kernel::SetSavedDataAddress(0);
    // Read once, before the increment: its low bit picks the gamma slot below, and the value plus
    // one is both stored and returned.
    const uint32_t counter = kernel::ReadGuest32(SwapCounterAddress());
    if (CurrentBackend) {
      // Counter 6 takes pending flag 0 and GammaRamp0; counter 7 takes the flag 4 bytes further on
      // and GammaRamp1.
      const uint32_t p = counter & 1;
      const uint32_t pending = device::Address + device::RampPending0 + 4 * p;
      if (kernel::ReadGuest32(pending) == 1) {
        // Cleared as the ramp is taken, so one request is applied once.
        kernel::WriteGuest32(pending, 0);
        uint8_t ramp[kRampBytes];
        std::memcpy(ramp, kernel::GuestBase + device::Address + (p ? device::GammaRamp1 : device::GammaRamp0),
                    kRampBytes);
        CurrentBackend->SetGammaRamp(ramp);
      }
    }
    // Commands the game has written up to Put belong to this frame, so they are walked before the
    // surface is presented.
    WalkPushBuffer(kernel::ReadGuest32(device::Address + device::Put));
    // Has to come before the rotation, after which header 1 names other memory.
    if (CurrentBackend) CurrentBackend->Present(SurfaceRefOf(SwapChain.headers[1]));
    PaceFrame();
    RotateSurfaces();
    // The rotation may have changed the Data word of the bound target. Without a fresh reference,
    // draws would keep going to the memory that header had before.
    CurrentDrawState.target = SurfaceRefOf(kernel::ReadGuest32(device::Address + device::RenderTarget));
    swaps = counter + 1;
    kernel::WriteGuest32(SwapCounterAddress(), swaps);
  }
  Finish(ctx, swaps, 0);
}

// D3DDevice_PersistDisplay(): keeps the front buffer for the next instance.
VARNIX_OVERRIDE(sub_FFFF0029) {
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    const uint32_t front = SwapChain.headers[0];
    if (front != 0) {
      const uint32_t size = kernel::ReadGuest32(front + surface::Size);
      const uint32_t bytes = SurfaceBytes(size);
      // The Data word is a physical address, while the read-back and the file write need the guest
      // virtual one.
      const uint32_t pixels = kernel::PhysicalToVirtual(kernel::ReadGuest32(front + surface::Data));
      // The file is written from guest memory, so the renderer's pixels have to be brought there
      // first.
      if (CurrentBackend) CurrentBackend->ReadBack(pixels, bytes);
      // A file that could not be written is logged as failed where it is written.
      if (kernel::IsGuestRangeValid(pixels, bytes) &&
          kernel::WriteDisplayFile(kernel::ReadGuest32(front + surface::Common),
                                   kernel::ReadGuest32(front + surface::Format), size, kernel::GuestBase + pixels,
                                   bytes))
        Log(LogVerbose, "d3d: PersistDisplay, %u bytes", bytes);
    }
  }
  Finish(ctx, 0, 0);
}

// D3DDevice_SetGammaRamp(flags, ramp).
VARNIX_OVERRIDE(sub_FFFF002C) {
  // The return address is at esp, flags at esp + 4 and the ramp pointer at esp + 8; flags is not
  // used.
  const uint32_t ramp = kernel::ReadGuest32(ctx.esp + 8);
  if (!kernel::IsGuestRangeValid(ramp, kRampBytes)) {
    static std::atomic<uint32_t> seen{0};
    if (seen.fetch_add(1) < 8) Log(LogError, "d3d: SetGammaRamp ramp at %08X is not in guest memory", ramp);
    return Finish(ctx, kInvalidCall, 8);
  }
  // One local copy gives both slots and the renderer the same bytes, even if the game writes to
  // its ramp meanwhile.
  uint8_t copy[kRampBytes];
  std::memcpy(copy, kernel::GuestBase + ramp, kRampBytes);
  // Both slots get the ramp because the swap chooses between them by the counter's low bit. No
  // pending flag is set, as the renderer receives the ramp right here.
  std::memcpy(kernel::GuestBase + device::Address + device::GammaRamp0, copy, kRampBytes);
  std::memcpy(kernel::GuestBase + device::Address + device::GammaRamp1, copy, kRampBytes);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    if (CurrentBackend) CurrentBackend->SetGammaRamp(copy);
  }
  Finish(ctx, 0, 8);
}

// D3DDevice_GetRasterStatus(out {InVBlank, ScanLine}).
VARNIX_OVERRIDE(sub_FFFFFE07) {
  const uint32_t out = kernel::ReadGuest32(ctx.esp + 4);
  if (!kernel::IsGuestRangeValid(out, 8)) return Finish(ctx, kInvalidCall, 4);
  const uint32_t front = SwapChain.headers[0];
  // Bits 12 to 23 of the Size word hold the height minus one: 0x1DF gives 479 + 1 = 480. Without a
  // front buffer 480 lines are assumed.
  const uint32_t height = front ? ((kernel::ReadGuest32(front + surface::Size) >> 12) & 0xFFF) + 1 : 480;
  // The position is computed from time and height, not asked of the renderer. The steady clock
  // keeps it from jumping when the system time is changed.
  const uint64_t micros = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
  const RasterStatus status = RasterStatusAt(height, micros);
  kernel::WriteGuest32(out, status.inVBlank);
  kernel::WriteGuest32(out + 4, status.scanLine);
  Finish(ctx, 0, 4);
}
