// The overrides that only walk or reset the push buffer, and the command
// blocks the game writes between BeginPush and EndPush or records once and
// runs many times. After asking for space the game always finds its whole
// push buffer empty: the walker has caught up and `put` is back at the base.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "gpu/d3d_calls.h"
#include "gpu/d3d_device.h"
#include "gpu/immediate.h"
#include "gpu/push_buffer.h"
#include "host/log.h"
#include "kernel/memory.h"
#include "runtime/override.h"

namespace gpu {

namespace {

using call::Arg;
using call::Return;

constexpr uint32_t kMinimumSize = 0x10000;
constexpr uint32_t kPage = 0x1000;
// Buffers up to this size stay for later blocks; a larger one is given back.
constexpr uint32_t kKeptSize = 0x100000;
// The most one allocation can ask for.
constexpr uint64_t kLargestRequest = 0xFFFFF000;

uint32_t g_block_start = 0;  // the base BeginPush handed out; 0 outside a block
std::atomic<uint32_t> g_make_space_logs{0}, g_requested_space_logs{0}, g_run_logs{0}, g_fixup_logs{0},
    g_large_block_logs{0}, g_bad_header_logs{0}, g_no_memory_logs{0};

uint32_t Put() { return kernel::ReadGuest32(device::Address + device::Put); }

// Both ways of asking for space: the first 16 of each log their caller.
uint32_t MakeSpace(const X86Context& ctx, bool requested) {
  const uint32_t from = kernel::ReadGuest32(ctx.esp);
  if (!requested && g_make_space_logs.fetch_add(1) < 16)
    Log(LogVerbose, "d3d: MakeSpace from %08X, some caller still pushes hardware commands", from);
  if (requested && g_requested_space_logs.fetch_add(1) < 16) Log(LogVerbose, "d3d: MakeRequestedSpace from %08X", from);
  std::lock_guard<GraphicsMutex> lock(D3DMutex);
  WalkPushBuffer(Put());
  return ResetPushBuffer(kMinimumSize);
}

// A buffer of `size` bytes, or the largest block contiguous memory has when
// no run is that long (the allocator is asked, not tried block by block).
PushBufferState AllocatePushBuffer(uint32_t size) {
  const uint32_t bytes = std::min(size, kernel::LargestFreeContiguous());
  if (bytes == 0) return {};
  // Another thread may take memory in between: then the allocation fails.
  const uint32_t block = kernel::AllocateContiguous(bytes, 0, 0xFFFFFFFF, kPage);
  return block != 0 ? PushBufferState{block, bytes} : PushBufferState{};
}

}  // namespace

uint32_t ResetPushBuffer(uint32_t size) {
  // A buffer an outsized block grew (up to all of contiguous memory, when
  // the block did not fit) is given back once that block has run.
  const bool outsized = PushBuffer.size > std::max(size, kKeptSize) && g_block_start == 0;
  if (PushBuffer.size < size || outsized) {
    // The walk has caught up with the old buffer: its space counts towards
    // the new one.
    if (PushBuffer.base != 0) kernel::FreeContiguous(PushBuffer.base);
    PushBuffer = AllocatePushBuffer(size);
    // With memory used up, every later reset would say it again.
    if (PushBuffer.base == 0 && g_no_memory_logs.fetch_add(1) < 8)
      Log(LogError, "d3d: no contiguous memory for a push buffer of %u bytes", size);
  }
  kernel::WriteGuest32(device::Address + device::Put, PushBuffer.base);
  kernel::WriteGuest32(device::Address + device::Threshold, PushBuffer.base + PushBuffer.size - 4096);
  SetWalkPosition(PushBuffer.base);
  return PushBuffer.base;
}

}  // namespace gpu

using namespace gpu;

// A kick-off: the push buffer is walked up to put, and what that recorded
// goes to the renderer, as the console's kick-off hands the GPU its work.
static void KickOff() {
  std::lock_guard<GraphicsMutex> lock(D3DMutex);
  WalkPushBuffer(Put());
  if (CurrentBackend) CurrentBackend->Kick();
}

// D3D_KickOff(one ignored).
VARNIX_OVERRIDE(sub_004B5D70) {
  KickOff();
  Return(ctx, 0, 8);
}

// D3DDevice_KickPushBuffer().
VARNIX_OVERRIDE(sub_004B6070) {
  KickOff();
  Return(ctx, 0, 4);
}

// MakeSpace(): some caller still pushes hardware commands past the threshold.
VARNIX_OVERRIDE(sub_FFFF0028) {
  Return(ctx, MakeSpace(ctx, false), 4);
}

// MakeRequestedSpace(two ignored).
VARNIX_OVERRIDE(sub_004B5EE0) {
  Return(ctx, MakeSpace(ctx, true), 12);
}

// D3DDevice_BeginPush(dword count): where the game writes its block.
VARNIX_OVERRIDE(sub_FFFF0010) {
  const uint64_t count = Arg(ctx, 0);
  uint32_t start;
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkPushBuffer(Put());
    uint64_t size = (count * 4 + 0x1FFC) & ~uint64_t(0xFFF);
    if (size < 0x11000) size = kMinimumSize;
    start = ResetPushBuffer(uint32_t(std::min(size, kLargestRequest)));
    g_block_start = start;
    // Contiguous memory cannot hold the block: the game gets the largest
    // buffer there is and writes past its end. A failure the player can
    // report, rather than a silent corruption.
    if (PushBuffer.size < size && g_large_block_logs.fetch_add(1) < 8)
      Log(LogError,
          "d3d: BeginPush of %llu words needs %llu bytes, more than contiguous memory holds: the block will overrun "
          "the push buffer of %u bytes",
          static_cast<unsigned long long>(count), static_cast<unsigned long long>(size), PushBuffer.size);
  }
  Return(ctx, start, 8);
}

// D3DDevice_EndPush(end): runs the block written since BeginPush.
VARNIX_OVERRIDE(sub_FFFF001C) {
  const uint32_t end = Arg(ctx, 0);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    RunPushedCommands(g_block_start, end);
    g_block_start = 0;
    WalkPushBuffer(Put());
    ResetPushBuffer(kMinimumSize);
  }
  Return(ctx, end, 8);
}

// D3DDevice_RunPushBuffer(push-buffer resource, fixups): a recorded block,
// run again; its last word is not a command.
VARNIX_OVERRIDE(sub_FFFFFE09) {
  const uint32_t resource = Arg(ctx, 0), fixups = Arg(ctx, 1);
  if (!kernel::IsGuestRangeValid(resource, 16)) {
    if (g_bad_header_logs.fetch_add(1) < 8)
      Log(LogError, "d3d: RunPushBuffer header at %08X is not in guest memory", resource);
    return Return(ctx, 0, 12);
  }
  const uint32_t data = kernel::ReadGuest32(resource + 4), size = kernel::ReadGuest32(resource + 12);
  if (g_run_logs.fetch_add(1) < 8) {
    const uint32_t first = size != 0 && kernel::IsGuestRangeValid(data, 4) ? kernel::ReadGuest32(data) : 0;
    Log(LogVerbose, "d3d: RunPushBuffer %08X, %u bytes, first command %08X", data, size, first);
  }
  if (fixups != 0 && g_fixup_logs.fetch_add(1) == 0) Log(LogVerbose, "d3d: RunPushBuffer fixups are not applied");
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkPushBuffer(Put());
    if (size > 3) RunPushedCommands(data, uint32_t(std::min<uint64_t>(uint64_t(data) + size - 4, 0xFFFFFFFFull)));
  }
  Return(ctx, 0, 12);
}
