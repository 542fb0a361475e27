// Resource binding with the guest's internal reference counts, the waits,
// locks and fences that connect the game's CPU accesses to the recorded GPU
// work, copies between surfaces, and the overrides that only answer a value.
#include "gpu/d3d_resources.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "gpu/d3d_calls.h"
#include "gpu/d3d_device.h"
#include "gpu/d3d_shaders.h"
#include "gpu/device_rules.h"
#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "gpu/texture_formats.h"
#include "gpu/write_stamps.h"
#include "kernel/dispatch_level.h"
#include "kernel/memory.h"
#include "runtime/delay_imports.h"
#include "runtime/game_code.h"
#include "runtime/override.h"
#include "runtime/runtime.h"

namespace gpu {

CopyScaleState CopyScale;

namespace {

using call::Arg;
using call::Return;
using Lock = std::lock_guard<GraphicsMutex>;

// Device block words.
constexpr uint32_t kBaseVertex = 0x001C;
constexpr uint32_t kFence = 0x002C;
constexpr uint32_t kIndexBuffer = 0x07A0;
constexpr uint32_t kTextures = 0x0F88;
constexpr uint32_t kPalettes = 0x0F98;
constexpr uint32_t kDirty = 0x24B0;
constexpr uint32_t kFenceWordDefault = 0x004C392C;
// The game's stream table {stride, unused, header} and its index-data word.
constexpr uint32_t kStreamTable = 0x004C6D80;
constexpr uint32_t kIndexData = 0x004C6C58;
// The game's release of an internal reference, resource in esi.
constexpr uint32_t kRelease = 0x004B6400;
constexpr uint32_t kInternalUnit = 0x80000;

uint32_t SwitchTextureHeaders[4] = {};
std::atomic<uint32_t> g_header_logs{0}, g_release_logs{0};

uint32_t DeviceWord(uint32_t offset) { return kernel::ReadGuest32(device::Address + offset); }
void SetDeviceWord(uint32_t offset, uint32_t value) { kernel::WriteGuest32(device::Address + offset, value); }

// A header the game passed: 0, or 24 bytes of guest memory.
bool ValidHeader(uint32_t h) { return call::CheckRange(g_header_logs, h, surface::HeaderSize, "resource header"); }

void AddInternalReference(uint32_t h) {
  if (h == 0 || !ValidHeader(h)) return;
  const uint32_t common = kernel::ReadGuest32(h);
  const uint32_t parent = kernel::ReadGuest32(h + surface::Parent);
  if ((common & 0x7F0000) == 0x50000 && parent != 0 && ValidHeader(parent))
    kernel::WriteGuest32(parent, kernel::ReadGuest32(parent) + kInternalUnit);
  kernel::WriteGuest32(h, common + kInternalUnit);
}

// Runs the game's release function on the calling thread's context; the
// registers it may change are put back.
void Release(X86Context& ctx, uint32_t h) {
  if (h == 0) return;
  // The game's is in its code; a title laid out otherwise has it as a row
  // outside the code range.
  if (!x86_has_function(kRelease) && !runtime::OutsideRow(kRelease)) {
    if (g_release_logs.fetch_add(1) == 0) Log(LogError, "d3d: the game has no release function at %08X", kRelease);
    return;
  }
  uint32_t saved[8];
  std::memcpy(saved, &ctx, sizeof saved);
  ctx.esi = h;
  x86_call(ctx, kRelease, nullptr, 0);
  std::memcpy(&ctx, saved, sizeof saved);
}

uint32_t InternalReferences(uint32_t h) { return (kernel::ReadGuest32(h) >> 19) & 0xF; }

// Bytes of a texture's or surface's data; 0 when the header describes none.
uint32_t DataSize(uint32_t h) {
  texturedumper::TextureDesc desc;
  return DescribeGuestTexture(h, desc) ? TextureSize(desc) : 0;
}

bool IsTextureOrSurface(uint32_t h) { return (kernel::ReadGuest32(h) & 0x60000) == 0x40000; }

void WalkToPut() { WalkPushBuffer(DeviceWord(device::Put)); }

void LogBlockedSurface(const X86Context& ctx, uint32_t data) {
  static const bool perf = std::getenv("XBE_PERF") != nullptr;
  static std::set<uint32_t> seen;
  if (!perf || !seen.insert(data).second) return;
  uint32_t code[4] = {};
  uint32_t found = 0;
  for (uint32_t i = 0; i < 32 && found < 4; ++i) {
    const uint32_t at = ctx.esp + 4 * i;
    if (!kernel::IsGuestRangeValid(at, 4)) break;
    const uint32_t word = kernel::ReadGuest32(at);
    if (x86_in_code_range(word)) code[found++] = word;
  }
  Log(LogVerbose, "d3d: BlockOnResource on surface %08X, stack %08X %08X %08X %08X", data, code[0], code[1], code[2],
      code[3]);
}

// Each header whose recorded work a CPU access to the resource waits for,
// until `visit` says enough: its own, then those the walker made for what
// the game pushed at the same data (pushed clears and draws name those, not
// the game's header). True when `visit` said so.
template <typename Visit>
bool AnyHeaderOf(uint32_t resource, Visit visit) {
  if (visit(resource)) return true;
  if (!ValidHeader(resource)) return false;
  const uint32_t data = GuestDataAddress(kernel::ReadGuest32(resource + surface::Data));
  const auto pushed = PushedHeadersByData.equal_range(data);
  for (auto it = pushed.first; it != pushed.second; ++it)
    if (it->second != resource && visit(it->second)) return true;
  return false;
}

void BlockOnHeaders(uint32_t resource) {
  AnyHeaderOf(resource, [](uint32_t header) {
    CurrentBackend->BlockOnResource(header);
    return false;
  });
}

// The waits look at what the game wrote into the push buffer too, as the
// console's GPU runs it while the game writes it: walked first.
void BlockUntilNotBusy(uint32_t resource) {
  Lock lock(D3DMutex);
  WalkToPut();
  if (resource != 0 && CurrentBackend) BlockOnHeaders(resource);
  BumpWriteStamp(resource);
}

}  // namespace

void SetRenderTargetCore(X86Context& ctx, uint32_t target, uint32_t depth) {
  if (target != 0) AddInternalReference(target);
  const uint32_t oldTarget = DeviceWord(device::RenderTarget), oldDepth = DeviceWord(device::DepthStencil);
  SetDeviceWord(device::RenderTarget, target);
  SetDeviceWord(device::DepthStencil, depth);
  if (depth != 0) AddInternalReference(depth);
  Release(ctx, oldTarget);
  Release(ctx, oldDepth);
  CurrentDrawState.target = SurfaceRefOf(target);
  CurrentDrawState.depthSurface = SurfaceRefOf(depth);
}

}  // namespace gpu

using namespace gpu;

// D3DDevice_SetRenderTarget(target or 0 for the current one, depth): also
// the viewport of the whole target.
VARNIX_OVERRIDE(sub_004B4A80) {
  uint32_t target = Arg(ctx, 0);
  const uint32_t depth = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    if (target == 0) target = DeviceWord(device::RenderTarget);
    SetRenderTargetCore(ctx, target, depth);
    DrawState& state = CurrentDrawState;
    const SurfaceSize size = GuestSurfaceSize(state.target);
    state.viewport = {0, 0, size.width, size.height, 0.0f, 1.0f};
    state.depthScale = DepthScaleOfSurface(state.depthSurface);
    MarkStateWrite(state, state.depthScale);
    PublishViewport();
  }
  Return(ctx, 0, 12);
}

// D3DDevice_SetRenderTargetFast(target, depth, ignored).
VARNIX_OVERRIDE(sub_FFFF0048) {
  const uint32_t target = Arg(ctx, 0), depth = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    SetRenderTargetCore(ctx, target, depth);
  }
  Return(ctx, 0, 16);
}

// D3DDevice_SetTextureRegisterStage(eax stage, texture).
VARNIX_OVERRIDE(sub_004B5070) {
  const uint32_t stage = ctx.eax & 3, texture = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    const uint32_t slot = kTextures + 4 * stage;
    const uint32_t old = DeviceWord(slot);
    if (texture != old) AddInternalReference(texture);
    SetDeviceWord(slot, texture);
    if (texture != old) Release(ctx, old);
    CurrentDrawState.textures[stage] = texture;
    SetDeviceWord(kDirty, DeviceWord(kDirty) | 0x4800);
  }
  Return(ctx, 0, 8);
}

// D3DDevice_SetPalette(stage, palette).
VARNIX_OVERRIDE(sub_FFFF0030) {
  const uint32_t stage = Arg(ctx, 0) & 3, palette = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    const uint32_t slot = kPalettes + 4 * stage;
    const uint32_t old = DeviceWord(slot);
    AddInternalReference(palette);
    SetDeviceWord(slot, palette);
    Release(ctx, old);
    CurrentDrawState.palettes[stage] = palette;
  }
  Return(ctx, 0, 12);
}

// D3DDevice_SwitchTexture(ecx NV2A texture method, edx new Data, new Format):
// the stage's own header takes the new words; no reference changes.
VARNIX_OVERRIDE(sub_FFFF0055) {
  const uint32_t stage = (ctx.ecx >> 6) & 3, data = ctx.edx, format = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    uint32_t& header = SwitchTextureHeaders[stage];
    if (header == 0) {
      header = kernel::AllocatePool(20, 16);
      if (header) std::memset(kernel::GuestBase + header, 0, 20);
    }
    if (header != 0) {
      const uint32_t bound = CurrentDrawState.textures[stage];
      if (bound != 0 && bound != header && kernel::IsGuestRangeValid(bound, 20))
        std::memmove(kernel::GuestBase + header, kernel::GuestBase + bound, 20);
      kernel::WriteGuest32(header + surface::Data, data);
      kernel::WriteGuest32(header + surface::Format, format);
      CurrentDrawState.textures[stage] = header;
    }
  }
  Return(ctx, 0, 8);
}

// D3DDevice_SetStreamSource(stream, vertex buffer, stride).
VARNIX_OVERRIDE(sub_FFFF004B) {
  const uint32_t stream = Arg(ctx, 0) & 0xF, buffer = Arg(ctx, 1), stride = Arg(ctx, 2);
  {
    Lock lock(D3DMutex);
    const uint32_t entry = kStreamTable + 12 * stream;
    const uint32_t old = kernel::ReadGuest32(entry + 8);
    kernel::WriteGuest32(entry, stride);
    if (buffer != old) {
      AddInternalReference(buffer);
      kernel::WriteGuest32(entry + 8, buffer);
      Release(ctx, old);
    }
    CurrentDrawState.streams[stream] = {buffer, stride};
  }
  Return(ctx, 0, 16);
}

// D3DDevice_SetIndices(index buffer, base vertex index).
VARNIX_OVERRIDE(sub_FFFF002D) {
  const uint32_t buffer = Arg(ctx, 0), baseVertex = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    const uint32_t old = DeviceWord(kIndexBuffer);
    if (buffer != old) AddInternalReference(buffer);
    SetDeviceWord(kIndexBuffer, buffer);
    const uint32_t data = buffer != 0 && ValidHeader(buffer) ? kernel::ReadGuest32(buffer + surface::Data) : 0;
    kernel::WriteGuest32(kIndexData, data);
    SetDeviceWord(kBaseVertex, baseVertex);
    if (buffer != old) Release(ctx, old);
    CurrentDrawState.indices = {buffer, data, baseVertex};
    MarkStateWrite(CurrentDrawState, CurrentDrawState.indices);
  }
  Return(ctx, 0, 12);
}

// BlockOnResource(resource): the wait a lock makes, after what the game
// pushed since the last walk. A texture or surface drawn into is read back
// into guest memory; then, for every resource, the recorded work that last
// used it has run, as the console's lock waits for the GPU to pass it (a
// texture sampled by draws still to be replayed would otherwise be read
// after the game has written or freed it).
VARNIX_OVERRIDE(sub_FFFF0057) {
  const uint32_t resource = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    WalkToPut();
    if (resource != 0 && CurrentBackend && ValidHeader(resource)) {
      if (IsTextureOrSurface(resource)) {
        const uint32_t data = kernel::PhysicalToVirtual(kernel::ReadGuest32(resource + surface::Data));
        LogBlockedSurface(ctx, data);
        CurrentBackend->ReadBack(data, DataSize(resource));
      }
      BlockOnHeaders(resource);
    }
    BumpWriteStamp(resource);
  }
  Return(ctx, 0, 8);
}

// D3DResource_BlockUntilNotBusy(resource), and its second entry.
VARNIX_OVERRIDE(sub_FFFF0056) {
  BlockUntilNotBusy(Arg(ctx, 0));
  Return(ctx, 0, 8);
}
VARNIX_OVERRIDE(sub_FFFFFE0A) {
  BlockUntilNotBusy(Arg(ctx, 0));
  Return(ctx, 0, 8);
}

// D3DResource_IsBusy(ecx resource).
VARNIX_OVERRIDE(sub_004B6190) {
  const uint32_t r = ctx.ecx;
  uint32_t busy = 0;
  {
    Lock lock(D3DMutex);
    WalkToPut();
    if (r != 0 && ValidHeader(r)) {
      const uint32_t parent = kernel::ReadGuest32(r + surface::Parent);
      const bool surfaceOfTexture = ((kernel::ReadGuest32(r) >> 16) & 7) == 5 && parent != 0;
      if (InternalReferences(r) != 0 || (surfaceOfTexture && ValidHeader(parent) && InternalReferences(parent) != 0))
        busy = 1;
      else if (CurrentBackend)
        busy = AnyHeaderOf(r, [](uint32_t header) { return CurrentBackend->IsResourceBusy(header); }) ? 1 : 0;
    }
  }
  Return(ctx, busy, 4);
}

// D3D_LockResource(resource, four more, flags): the renderer's copy comes
// back first when the game asks for it; then the game's own function,
// without the lock (an exception it resumes passes this frame without
// running its destructors).
VARNIX_OVERRIDE(sub_FFFF0072) {
  const uint32_t resource = Arg(ctx, 0), flags = Arg(ctx, 5);
  {
    Lock lock(D3DMutex);
    if (resource != 0 && (flags & 0x20) && CurrentBackend && ValidHeader(resource)) {
      const uint32_t data = kernel::PhysicalToVirtual(kernel::ReadGuest32(resource + surface::Data));
      CurrentBackend->Lock(data, DataSize(resource));
    }
  }
  __imp__sub_FFFF0072(ctx, base);
}

// D3DDevice_BlockOnFence(fence).
VARNIX_OVERRIDE(sub_FFFF0011) {
  const uint32_t fence = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    if (CurrentBackend) CurrentBackend->BlockOnFence(fence);
  }
  Return(ctx, 0, 8);
}

// D3DDevice_InsertFence(): after what the game wrote into the push buffer
// since the last walk, which the fence covers.
VARNIX_OVERRIDE(sub_FFFF0023) {
  uint32_t fence = 0;
  {
    Lock lock(D3DMutex);
    WalkToPut();
    if (CurrentBackend) fence = CurrentBackend->InsertFence();
  }
  Return(ctx, fence, 4);
}

// D3DDevice_IsFencePending(fence).
VARNIX_OVERRIDE(sub_FFFF0024) {
  const uint32_t fence = Arg(ctx, 0);
  uint32_t pending = 0;
  {
    Lock lock(D3DMutex);
    if (CurrentBackend) pending = CurrentBackend->IsFencePending(fence) ? 1 : 0;
  }
  Return(ctx, pending, 8);
}

// D3D_InsertFenceAndStore(ignored): the fence also goes to the device block.
VARNIX_OVERRIDE(sub_004B5A90) {
  uint32_t fence = 0;
  {
    Lock lock(D3DMutex);
    WalkToPut();
    if (CurrentBackend) fence = CurrentBackend->InsertFence();
    SetDeviceWord(kFence, fence);
    if (DeviceWord(device::FenceWordAddress) == 0) SetDeviceWord(device::FenceWordAddress, kFenceWordDefault);
  }
  Return(ctx, fence, 8);
}

// D3DDevice_BlockUntilIdle().
VARNIX_OVERRIDE(sub_FFFF005A) {
  {
    Lock lock(D3DMutex);
    WalkToPut();
    if (CurrentBackend) CurrentBackend->WaitIdle();
  }
  Return(ctx, 0, 4);
}

// D3DDevice_CopyRects(source, rectangles, count, destination, points): out
// of the swap chain the copy is scaled by the supersampling and copy scale.
VARNIX_OVERRIDE(sub_FFFF0012) {
  const uint32_t source = Arg(ctx, 0), rects = Arg(ctx, 1), count = Arg(ctx, 2), destination = Arg(ctx, 3),
                 points = Arg(ctx, 4);
  {
    Lock lock(D3DMutex);
    bool swapChain = false;
    for (uint32_t i = 0; i < SwapChain.count; ++i) swapChain |= source != 0 && source == SwapChain.headers[i];
    const float sx = swapChain ? float(SuperSampleScale.x) * CopyScale.x : 1.0f;
    const float sy = swapChain ? float(SuperSampleScale.y) * CopyScale.y : 1.0f;
    if (CurrentBackend)
      CurrentBackend->CopyRects(SurfaceRefOf(source), SurfaceRefOf(destination), count, rects, points, sx, sy);
  }
  Return(ctx, 0, 24);
}

// D3D_SetCopyScale(x, y).
VARNIX_OVERRIDE(sub_FFFFFE0B) {
  {
    Lock lock(D3DMutex);
    CopyScale = {call::FloatArg(ctx, 0), call::FloatArg(ctx, 1)};
  }
  Return(ctx, 0, 12);
}

// D3D_ReturnTrue().
VARNIX_OVERRIDE(sub_FFFF002A) { Return(ctx, 1, 4); }

// D3D_Sleep16Ms(): a caller at the dispatch level lets it go for the sleep,
// as the kernel's delay does.
VARNIX_OVERRIDE(sub_004B5380) {
  {
    kernel::DispatchLevelSetAside aside;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  Return(ctx, 0, 4);
}

// Calls the port answers with nothing: D3D_Ignore1ArgA, B and C,
// D3D_Ignore0Args, D3D_Ignore2Args.
VARNIX_OVERRIDE(sub_FFFF002B) { Return(ctx, 0, 8); }
VARNIX_OVERRIDE(sub_FFFF004A) { Return(ctx, 0, 8); }
VARNIX_OVERRIDE(sub_FFFF001A) { Return(ctx, 0, 8); }
VARNIX_OVERRIDE(sub_FFFF001D) { Return(ctx, 0, 4); }
VARNIX_OVERRIDE(sub_FFFF0050) { Return(ctx, 0, 12); }
