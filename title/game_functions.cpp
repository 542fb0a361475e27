// Replacements of routines of this game's own code: two removed, the wait for
// a free presentation buffer on a condition variable, three routines
// serialised with the Direct3D overrides, the field of view scaled by `fov`,
// and the points where the game waits for the GPU or flips its display.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "gpu/d3d_device.h"
#include "gpu/push_buffer.h"
#include "kernel/dispatch_level.h"
#include "kernel/guest_check.h"
#include "runtime/delay_imports.h"
#include "runtime/override.h"
#include "title/field_of_view.h"
#include "title/title_settings.h"

namespace {

using kernel::ReadGuest32;

// Words of the game's presentation state (release-specific addresses).
constexpr uint32_t kFreeBuffer = 0x0055C450;
constexpr uint32_t kOwnBuffer = 0x0055C458;
constexpr uint32_t kShownDisplay = 0x0055C464;
constexpr uint32_t kWaitedTime = 0x0055C4F8;

std::mutex ChainWaitMutex;
std::condition_variable ChainWaitCondition;

uint32_t GuestWord(uint32_t address) { return kernel::IsGuestRangeValid(address, 4) ? ReadGuest32(address) : 0; }

// A nested guest call of a game routine without arguments: it removes the
// (zero) return address itself.
void CallGame(X86Context& ctx, uint8_t* base, void (*routine)(X86Context&, uint8_t*)) {
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, 0);
  routine(ctx, base);
}

// The game's clock as a scale times a count.
double ScaledCount(X86Context& ctx, uint8_t* base) {
  CallGame(ctx, base, __imp__sub_002F3940);
  float scale = 0;
  if (kernel::IsGuestRangeValid(ctx.eax + 0x14, 4)) std::memcpy(&scale, base + ctx.eax + 0x14, 4);
  CallGame(ctx, base, __imp__sub_0002C750);
  const int64_t count = int64_t((uint64_t(ctx.edx) << 32) | ctx.eax);
  return double(count) * double(scale);
}

// Waits (1 ms at a time, since the game sets the word without this mutex)
// for a free buffer; the guest's accumulated wait time grows by the game
// clock's time that passed. Another of the game's threads frees the buffer,
// and its code may raise its level: a caller at the dispatch level lets the
// level go for the wait.
void WaitForFreeBuffer(X86Context& ctx, uint8_t* base) {
  const double before = ScaledCount(ctx, base);
  {
    kernel::DispatchLevelSetAside aside;
    std::unique_lock<std::mutex> lock(ChainWaitMutex);
    while (GuestWord(kFreeBuffer) == 0) ChainWaitCondition.wait_for(lock, std::chrono::milliseconds(1));
  }
  const double after = ScaledCount(ctx, base);
  if (kernel::IsGuestRangeValid(kWaitedTime, 8)) {
    double waited;
    std::memcpy(&waited, base + kWaitedTime, 8);
    waited = after - before + waited;
    std::memcpy(base + kWaitedTime, &waited, 8);
  }
  ctx.esp += 4;
}

void UnderD3DLockThenWake(X86Context& ctx, uint8_t* base, void (*routine)(X86Context&, uint8_t*)) {
  {
    std::lock_guard<gpu::GraphicsMutex> lock(gpu::D3DMutex);
    routine(ctx, base);
  }
  ChainWaitCondition.notify_all();
}

}  // namespace

// The game waits for the GPU: the push buffer walked and the renderer idle
// (nothing to wait for before the game made its device).
extern "C" __declspec(dllexport) bool VarnixGpuIdle(X86Context& ctx, uint8_t* base) {
  (void)base;
  {
    std::lock_guard<gpu::GraphicsMutex> lock(gpu::D3DMutex);
    if (gpu::CurrentBackend) {
      gpu::WalkPushBuffer(ReadGuest32(gpu::device::Address + gpu::device::Put));
      gpu::CurrentBackend->WaitIdle();
    }
  }
  ctx.eax = 0;
  return true;
}

// The game flips its display: the shown display object's surface is presented.
extern "C" __declspec(dllexport) bool VarnixFlip(X86Context& ctx, uint8_t* base) {
  (void)ctx;
  (void)base;
  if (const uint32_t display = GuestWord(kShownDisplay)) gpu::PresentSurface(display + 16);
  return true;
}

// Two routines of the game's Direct3D library code the port does not need.
VARNIX_OVERRIDE(sub_004BCD4F) {
  (void)base;
  ctx.eax = 1;
  ctx.esp += 32;
}
VARNIX_OVERRIDE(sub_004BCF3C) {
  (void)base;
  ctx.eax = 1;
  ctx.esp += 8;
}

VARNIX_OVERRIDE(sub_00241B70) { UnderD3DLockThenWake(ctx, base, __imp__sub_00241B70); }
VARNIX_OVERRIDE(sub_00241C00) { UnderD3DLockThenWake(ctx, base, __imp__sub_00241C00); }

VARNIX_OVERRIDE(sub_00242500) { WaitForFreeBuffer(ctx, base); }

VARNIX_OVERRIDE(sub_00242570) {
  if (GuestWord(kOwnBuffer) == 0 && GuestWord(kFreeBuffer) == 0) {
    ctx.esp -= 4;  // the wait raises it again
    WaitForFreeBuffer(ctx, base);
  }
  std::lock_guard<gpu::GraphicsMutex> lock(gpu::D3DMutex);
  __imp__sub_00242570(ctx, base);
}

// The game's camera set-up: the field of view it answers is scaled by `fov`.
VARNIX_OVERRIDE(sub_00170B30) {
  const uint32_t request = GuestWord(ctx.esp + 4);
  const uint32_t result = kernel::IsGuestRangeValid(request, 48) ? ReadGuest32(request + 40) : 0;
  if (result == 0 || ReadGuest32(request) != 36 || ReadGuest32(request + 44) != 316) {
    __imp__sub_00170B30(ctx, base);
    return;
  }
  __imp__sub_00170B30(ctx, base);
  if (ctx.eax == 0 || !kernel::IsGuestRangeValid(result, 8) || ReadGuest32(result) != 0) return;
  float value;
  std::memcpy(&value, base + result + 4, 4);
  const float scaled = ScaleFieldOfView(value, FovSetting);
  if (std::memcmp(&scaled, &value, 4) != 0) std::memcpy(base + result + 4, &scaled, 4);
}
