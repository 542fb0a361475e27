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
// A block larger than this would take most of contiguous memory.
constexpr uint64_t kLargestBlock = 0x1000000;

uint32_t g_block_start = 0;  // the base BeginPush handed out; 0 outside a block
std::atomic<uint32_t> g_make_space_logs{0}, g_requested_space_logs{0}, g_run_logs{0}, g_fixup_logs{0},
    g_large_block_logs{0}, g_bad_header_logs{0};

uint32_t Put() { return kernel::ReadGuest32(device::Address + device::Put); }

// Both ways of asking for space: the first 16 of each log their caller.
uint32_t MakeSpace(const X86Context& ctx, bool requested) {
  const uint32_t from = kernel::ReadGuest32(ctx.esp);
  if (!requested && g_make_space_logs.fetch_add(1) < 16)
    Log(LogVerbose, "d3d: MakeSpace from %08X, some caller still pushes hardware commands", from);
  if (requested && g_requested_space_logs.fetch_add(1) < 16) Log(LogVerbose, "d3d: MakeRequestedSpace from %08X", from);
  std::lock_guard<std::recursive_mutex> lock(D3DMutex);
  WalkPushBuffer(Put());
  return ResetPushBuffer(kMinimumSize);
}

}  // namespace

uint32_t ResetPushBuffer(uint32_t size) {
  if (PushBuffer.size < size) {
    const uint32_t base = kernel::AllocateContiguous(size, 0, 0xFFFFFFFF, 4096);
    if (base != 0) {
      if (PushBuffer.base != 0) kernel::FreeContiguous(PushBuffer.base);
      PushBuffer.base = base;
      PushBuffer.size = size;
    } else {
      Log(LogError, "d3d: no contiguous memory for a push buffer of %u bytes", size);
    }
  }
  kernel::WriteGuest32(device::Address + device::Put, PushBuffer.base);
  kernel::WriteGuest32(device::Address + device::Threshold, PushBuffer.base + PushBuffer.size - 4096);
  SetWalkPosition(PushBuffer.base);
  return PushBuffer.base;
}

}  // namespace gpu

using namespace gpu;

// D3D_KickOff(one ignored).
VARNIX_OVERRIDE(sub_004B5D70) {
  {
    std::lock_guard<std::recursive_mutex> lock(D3DMutex);
    WalkPushBuffer(Put());
  }
  Return(ctx, 0, 8);
}

// D3DDevice_KickPushBuffer().
VARNIX_OVERRIDE(sub_004B6070) {
  {
    std::lock_guard<std::recursive_mutex> lock(D3DMutex);
    WalkPushBuffer(Put());
  }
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
    std::lock_guard<std::recursive_mutex> lock(D3DMutex);
    WalkPushBuffer(Put());
    uint64_t size = (count * 4 + 0x1FFC) & ~uint64_t(0xFFF);
    if (size < 0x11000) size = kMinimumSize;
    if (size > kLargestBlock) {
      // The game cannot mean it; it gets the buffer there is.
      if (g_large_block_logs.fetch_add(1) < 8)
        Log(LogError, "d3d: BeginPush of %llu words is larger than a push buffer can be",
            static_cast<unsigned long long>(count));
      size = kMinimumSize;
    }
    start = ResetPushBuffer(uint32_t(size));
    g_block_start = start;
  }
  Return(ctx, start, 8);
}

// D3DDevice_EndPush(end): runs the block written since BeginPush.
VARNIX_OVERRIDE(sub_FFFF001C) {
  const uint32_t end = Arg(ctx, 0);
  {
    std::lock_guard<std::recursive_mutex> lock(D3DMutex);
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
    std::lock_guard<std::recursive_mutex> lock(D3DMutex);
    WalkPushBuffer(Put());
    if (size > 3) RunPushedCommands(data, uint32_t(std::min<uint64_t>(uint64_t(data) + size - 4, 0xFFFFFFFFull)));
  }
  Return(ctx, 0, 12);
}
