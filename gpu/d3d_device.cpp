// Direct3D device creation and reset: the guest push buffer, the swap
// chain's guest surfaces, the renderer behind the render-thread wrapper, and
// the device block the game's own library code reads. Also the getters of the
// swap-chain surfaces and the deferred-state copy before the overrides' draws.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include "gpu/d3d_device.h"

#include <algorithm>
#include <cstring>

#include "gpu/device_rules.h"
#include "gpu/d3d_resources.h"
#include "gpu/push_buffer.h"
#include "gpu/texture_formats.h"
#include "gpu/threaded.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "host/settings.h"
#include "kernel/dispatch_level.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "kernel/threads.h"
#include "runtime/override.h"
#include "title/title_descriptor.h"

namespace gpu {

// Creation and reset both check the guest's parameter block, take D3DMutex and hand over to
// StartRenderer. That reuses or allocates the swap-chain surfaces, makes the backend if there is
// none, then points the host draw state and the guest device block at slot 1 and the depth
// surface. Creation also walks pending pushes and wipes the device block, and both must happen
// before StartRenderer writes its words there. The target, depth surface and viewport therefore
// live twice, in CurrentDrawState and in guest memory, and have to change together.
GraphicsMutex D3DMutex;
std::unique_ptr<Backend> CurrentBackend;
PushBufferState PushBuffer;
SwapChainState SwapChain;
SuperSampleScaleState SuperSampleScale;
std::atomic<uint32_t> HostSwapCount{0};

namespace {

using kernel::ReadGuest32;
using kernel::WriteGuest32;

constexpr uint32_t kPushBufferSize = 0x10000;
// Thirteen words: the last one StartRenderer reads is at offset 48, so checking this size covers
// all its reads.
constexpr uint32_t kParametersSize = 52;
constexpr uint32_t kInvalidCall = 0x8876086C;  // D3DERR_INVALIDCALL

// Outlives a device, so a second creation starts no second thread; a failed start leaves it false
// and the next creation tries again.
bool g_vertical_blank_started = false;
bool g_created_once = false;

void WriteFloat(uint32_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  WriteGuest32(address, bits);
}

// For offsets within the block only: device::RenderStates, StageStates and GlobalPointer are
// absolute addresses and must not go through here.
uint32_t DeviceWord(uint32_t offset) { return ReadGuest32(device::Address + offset); }
void SetDeviceWord(uint32_t offset, uint32_t value) { WriteGuest32(device::Address + offset, value); }

// A guest pointer the game passed that does not lead into its memory: one
// counted line per kind, and the call fails with D3DERR_INVALIDCALL.
bool CheckGuestPointer(uint32_t address, uint32_t size, const char* what) {
  if (kernel::IsGuestRangeValid(address, size)) return true;
  static std::atomic<uint32_t> seen{0};
  if (seen.fetch_add(1) < 8) Log(LogError, "d3d: %s at %08X is not in guest memory", what, address);
  return false;
}

// argumentBytes leaves out the return address, which is added here: one stack argument is passed
// as 4 and raises esp by 8.
void Finish(X86Context& ctx, uint32_t eax, uint32_t argumentBytes) {
  ctx.eax = eax;
  ctx.esp += 4 + argumentBytes;
}

uint32_t NewSurface(uint32_t width, uint32_t height, uint32_t format, uint32_t bytesPerPixel) {
  // Rows are rounded up to 64 bytes because the size word stores the pitch in units of 64. A
  // 650-pixel row of 2 bytes each is 1300 bytes and becomes 1344.
  const uint32_t pitch = (width * bytesPerPixel + 63) & ~63u;
  const uint32_t pixels = kernel::AllocateContiguous(pitch * height, 0, 0xFFFFFFFF, 4096);
  const uint32_t header = kernel::AllocatePool(surface::HeaderSize, 16);
  if (header == 0) return 0;
  WriteGuest32(header + surface::Common, 0x000D0001);
  // The header holds the physical address, so readers must convert it back. If the pixel
  // allocation failed, the header is still made, with data address 0.
  WriteGuest32(header + surface::Data, pixels ? kernel::VirtualToPhysical(pixels) : 0);
  WriteGuest32(header + surface::Lock, 0);
  WriteGuest32(header + surface::Format, (format << 8) | 0x10021);
  // Width - 1 in bits 0-11, height - 1 in bits 12-23, pitch / 64 - 1 in bits 24-31. 640x480 at 4
  // bytes has pitch 2560 and gives 0x271DF27F; a width of 4096 at 4 bytes gives 255, the largest
  // pitch code that fits.
  WriteGuest32(header + surface::Size, (width - 1) | (height - 1) << 12 | (pitch / 64 - 1) << 24);
  WriteGuest32(header + surface::Parent, 0);
  return header;
}

// Blocks on the message box and then ends the process, so callers need no path for a renderer that
// did not start.
[[noreturn]] void RendererFailed(uint32_t kind) {
  Log(LogError, "d3d: renderer init failed");
  wchar_t text[160];
  std::swprintf(text, 160,
                L"%hs could not be started. Make sure your graphics card supports it and its driver is up to date.",
                RendererName(kind));
  MessageBoxW(nullptr, text, CurrentTitle.message_caption, MB_OK | MB_ICONERROR | MB_TOPMOST);
  kernel::ExitProcessWithCode(1);
}

void WriteViewportCopy(uint32_t width, uint32_t height) {
  const uint32_t at = device::Address + device::Viewport;
  WriteGuest32(at, 0);
  WriteGuest32(at + 4, 0);
  WriteGuest32(at + 8, width);
  WriteGuest32(at + 12, height);
  WriteFloat(at + 16, 0.0f);
  WriteFloat(at + 20, 1.0f);
}

// The count is in the header's first word, which NewSurface starts at 0x000D0001; one call makes
// it 0x000D0002. The header comes back unchanged, 0 included, so the getters can return the result
// directly.
uint32_t AddReference(uint32_t header) {
  if (header != 0 && kernel::IsGuestRangeValid(header, 4)) WriteGuest32(header, ReadGuest32(header) + 1);
  return header;
}

}  // namespace

void GraphicsMutex::lock() {
  // The mutex is recursive, so a thread that already owns it gets through here without touching
  // its dispatch level.
  if (mutex_.try_lock()) return;
  // The holder may be running the game's code and about to raise its level:
  // waiting here with the level held would keep it out for good.
  const uint32_t raised = kernel::SetDispatchLevelAside();
  mutex_.lock();
  kernel::TakeDispatchLevelBack(raised);
}

GraphicsMutex* GetD3DMutex() { return &D3DMutex; }

// A snapshot of the header words: a later change to the guest header does not reach a SurfaceRef
// already taken. A header outside guest memory gives the same empty result as 0.
SurfaceRef SurfaceRefOf(uint32_t header) {
  if (header == 0 || !kernel::IsGuestRangeValid(header, surface::HeaderSize)) return {};
  return {header, ReadGuest32(header + surface::Data), ReadGuest32(header + surface::Format),
          ReadGuest32(header + surface::Size)};
}

void CopyDeferredStates() {
  // Render states 92 to 135, one word each. Each copy is followed by a MarkStateWrite over exactly
  // the bytes it replaced; keep the two lengths equal.
  std::memcpy(&CurrentDrawState.renderStates[92], kernel::GuestBase + device::RenderStates + 4 * 92, 44 * 4);
  MarkStateWrite(CurrentDrawState, &CurrentDrawState.renderStates[92], 44 * 4);
  for (uint32_t s = 0; s < 4; ++s) {
    // The guest's stages lie 128 bytes apart, but only the first 22 words (88 bytes) of each are
    // taken.
    std::memcpy(CurrentDrawState.stageStates[s], kernel::GuestBase + device::StageStates + 128 * s, 22 * 4);
    MarkStateWrite(CurrentDrawState, CurrentDrawState.stageStates[s], 22 * 4);
  }
}

// Neither checks the parameter block nor locks: the caller must have validated kParametersSize
// bytes and hold D3DMutex.
void StartRenderer(const char* name, uint32_t parameters) {
  uint32_t width = ReadGuest32(parameters + 0), height = ReadGuest32(parameters + 4);
  const uint32_t backFormat = ReadGuest32(parameters + 8);
  uint32_t backCount = ReadGuest32(parameters + 12);
  const uint32_t multisample = ReadGuest32(parameters + 16);
  const uint32_t autoDepth = ReadGuest32(parameters + 32), depthCode = ReadGuest32(parameters + 36);
  const uint32_t flags = ReadGuest32(parameters + 40), interval = ReadGuest32(parameters + 48);
  // Defaults and limits are applied before the key is built, so a request for 0x0 matches an
  // existing 640x480 chain.
  if (width == 0) width = 640;
  if (height == 0) height = 480;
  if (backCount == 0) backCount = 1;
  // Sizes the surfaces' 12-bit size fields cannot describe are not made.
  width = std::min<uint32_t>(width, 4096);
  height = std::min<uint32_t>(height, 4096);
  // Bits 4-7 give the x scale and bits 0-3 the y scale, with 0 read as 1: 0x21 means 2 by 1, and 0
  // means 1 by 1.
  SuperSampleScale.x = (multisample >> 4) & 15 ? (multisample >> 4) & 15 : 1;
  SuperSampleScale.y = multisample & 15 ? multisample & 15 : 1;
  Log(LogVerbose, "d3d: %s %ux%u format %X buffers %u depth %u format %X interval %X flags %X", name, width, height,
      backFormat, backCount, autoDepth, depthCode, interval, flags);

  const uint32_t colorFormat = LinearTargetFormat(backFormat);
  const uint32_t depthFormat = autoDepth ? LinearDepthFormat(depthCode) : 0;
  // The front buffer is added, then the total is capped at the three slots of SwapChain.headers:
  // one back buffer gives 2, five give 3.
  const uint32_t count = std::min<uint32_t>(backCount + 1, 3);
  const SwapChainState::Key key{width, height, colorFormat, count, depthFormat};
  // With an equal key the guest headers stay as they are, so surface pointers the game kept from
  // before a reset still name the current chain.
  if (!(key == SwapChain.key)) {
    SwapChain.key = key;
    SwapChain.count = count;
    for (uint32_t i = 0; i < count; ++i) SwapChain.headers[i] = NewSurface(width, height, colorFormat, 4);
    SwapChain.depth = depthFormat ? NewSurface(width, height, depthFormat,
                                               depthFormat == 0x30 || depthFormat == 0x31 ? 2 : 4)
                                  : 0;
  }

  // Made once and kept through resets and further creations; the renderer setting is read, and
  // Init given a size, only this first time.
  if (!CurrentBackend) {
    const uint32_t kind = RendererKindFor(GetSettings().renderer);
    CurrentBackend = MakeThreaded(CreateBackend(kind), kind);
    if (!CurrentBackend->Init(width, height)) RendererFailed(kind);
  }
  // The walker draws what the game pushes on the same renderer.
  PushHooks.backend = CurrentBackend.get();
  PushHooks.copyDeferredStates = CopyDeferredStates;

  const uint32_t back = SwapChain.headers[1];
  DrawState& state = CurrentDrawState;
  state.viewport = {0, 0, width, height, 0.0f, 1.0f};
  state.target = SurfaceRefOf(back);
  state.depthSurface = SurfaceRefOf(SwapChain.depth);
  state.depthScale = DepthScaleOf(depthFormat);
  MarkStateWrite(state, state.viewport);
  MarkStateWrite(state, state.depthScale);
  // Comes after the viewport and depth scale are set, since the state is all it is given.
  WriteViewportConstants(state);

  // These words are plain copies of the header address; no reference is added for them, unlike in
  // the getters.
  SetDeviceWord(device::RenderTarget, back);
  SetDeviceWord(device::BackBufferA, back);
  SetDeviceWord(device::BackBufferB, back);
  SetDeviceWord(device::DepthStencil, SwapChain.depth);
  SetDeviceWord(device::DepthStencilCopy, SwapChain.depth);
  // The largest integer depth values: 2^16 - 1 and 2^24 - 1.
  const float largest = depthFormat == 0x30 ? 65535.0f : 16777215.0f;
  WriteFloat(device::Address + device::LargestDepth, largest);
  for (uint32_t at : {device::Scale095C, device::Scale096C}) {
    WriteFloat(device::Address + at, 1.0f);
    WriteFloat(device::Address + at + 4, 1.0f);
  }
  WriteViewportCopy(width, height);
}

}  // namespace gpu

using namespace gpu;

// Direct3D_CreateDevice: presentation parameters on the stack, the device
// pointer's out word in ecx.
VARNIX_OVERRIDE(sub_004B85F0) {
  const uint32_t parameters = ReadGuest32(ctx.esp + 4);
  // The out pointer comes in a register, so every exit pops just one stack argument. It may be 0,
  // and then nothing is written through it.
  const uint32_t out = ctx.ecx;
  if (!CheckGuestPointer(parameters, kParametersSize, "CreateDevice parameters") ||
      (out != 0 && !CheckGuestPointer(out, 4, "CreateDevice device pointer"))) {
    return Finish(ctx, kInvalidCall, 4);
  }
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    // What a previous device pushed runs up to its put; the words behind put
    // are stale.
    WalkPushBuffer(ReadGuest32(device::Address + device::Put));
    // Wipes put as well, hence the walk before it and all other device words after it. The block
    // ends at 0x004C5DA0, so the global pointer and the render-state array behind it are
    // untouched.
    std::memset(kernel::GuestBase + device::Address, 0, device::Size);
    WriteGuest32(device::GlobalPointer, device::Address);
    ResetPushBuffer(kPushBufferSize);
    ResetDrawStateForDevice(CurrentDrawState);
    StartRenderer("CreateDevice", parameters);

    SetDeviceWord(device::DisplayFlags, ((uint32_t(IsWidescreen()) | 0x40) & 0xFF) << 16);
    // Three identity tables of 256 bytes, entry 128 holding 128. Together they fill the 0x300
    // bytes up to GammaRamp1, which stays zero from the wipe.
    for (uint32_t table = 0; table < 3; ++table)
      for (uint32_t i = 0; i < 256; ++i) kernel::GuestBase[device::Address + device::GammaRamp0 + 256 * table + i] = uint8_t(i);
    SetDeviceWord(device::Word0794, device::Word0794Value);
    // The vertical-blank event: a signalled notification event.
    const uint32_t event = device::Address + device::VblankEvent;
    WriteGuest32(event, 0x00040000);  // type 0, absolute 0, size 4, inserted 0
    WriteGuest32(event + 4, 1);       // signal state
    // Both links point at the list head itself, which is how an empty wait list looks; the zeros
    // left by the wipe would not be a valid list.
    WriteGuest32(event + 8, event + 8);
    WriteGuest32(event + 12, event + 8);
    if (!g_vertical_blank_started) {
      g_vertical_blank_started = kernel::StartHostThread("vertical blank", VerticalBlankThread) != nullptr;
    }
    if (!g_created_once) {
      g_created_once = true;
      Log(LogVerbose, "d3d: the image has no D3D_InitDefaultState, default states were not applied");
    }
    if (out != 0) WriteGuest32(out, device::Address);
  }
  Finish(ctx, 0, 4);
}

// D3DDevice_Reset(parameters).
VARNIX_OVERRIDE(sub_FFFFFE08) {
  const uint32_t parameters = ReadGuest32(ctx.esp + 4);
  if (!CheckGuestPointer(parameters, kParametersSize, "Reset parameters")) return Finish(ctx, kInvalidCall, 4);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    // Binds the existing chain's surfaces before StartRenderer may replace them. Reset neither
    // wipes the device block nor empties the push buffer.
    SetRenderTargetCore(ctx, SwapChain.headers[1], SwapChain.depth);
    StartRenderer("Reset", parameters);
    // No rectangles means the whole surface. Only depth and stencil are cleared, to 1.0 and 0; the
    // backend exists by now because StartRenderer made sure of it.
    CurrentBackend->Clear(CurrentDrawState, 0, nullptr, ClearDepth | ClearStencil, 0, 1.0f, 0);
  }
  Finish(ctx, 0, 4);
}

// D3DDevice_GetBackBuffer2(index): negative for the front buffer.
VARNIX_OVERRIDE(sub_FFFF001E) {
  const int32_t index = int32_t(ReadGuest32(ctx.esp + 4));
  const uint32_t last = SwapChain.count ? SwapChain.count - 1 : 0;
  // Index 0 is slot 1, and indices past the end give the last back buffer: with two surfaces,
  // index 5 also gives slot 1. Before any creation the result is 0.
  const uint32_t slot = index < 0 ? 0 : std::min<uint32_t>(uint32_t(index) + 1, last);
  Finish(ctx, AddReference(SwapChain.headers[slot]), 4);
}

// D3DDevice_GetRenderTarget2().
VARNIX_OVERRIDE(sub_FFFF0020) { Finish(ctx, AddReference(DeviceWord(device::RenderTarget)), 0); }

// D3DDevice_GetDepthStencilSurface2().
VARNIX_OVERRIDE(sub_FFFF001F) { Finish(ctx, AddReference(DeviceWord(device::DepthStencil)), 0); }

// D3D_DescribeSurfaceMemory(which, out): 0 the back buffer, 1 the depth surface.
VARNIX_OVERRIDE(sub_FFFF0021) {
  const uint32_t which = ReadGuest32(ctx.esp + 4), out = ReadGuest32(ctx.esp + 8);
  if (!CheckGuestPointer(out, 24, "DescribeSurfaceMemory block")) return Finish(ctx, kInvalidCall, 8);
  // Words not filled below stay 0; any other selector, or a missing depth surface, returns an
  // all-zero block and still succeeds.
  std::memset(kernel::GuestBase + out, 0, 24);
  const uint32_t header = which == 0   ? SwapChain.headers[1]
                          : which == 1 ? SwapChain.depth
                                       : 0;
  if (header != 0) {
    const uint32_t size = ReadGuest32(header + surface::Size);
    // Undoes NewSurface's packing: a pitch code of 39 gives 39 * 64 + 64 = 2560 bytes.
    const uint32_t pitch = (size >> 24) * 64 + 64;
    WriteGuest32(out + 4, kernel::PhysicalToVirtual(ReadGuest32(header + surface::Data)));
    WriteGuest32(out + 8, SurfaceBytes(size));
    WriteGuest32(out + 12, pitch);
  }
  Finish(ctx, 0, 8);
}
