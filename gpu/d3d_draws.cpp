// The draws that bypass the push buffer: from the bound vertex and index
// buffers, from vertex data in the game's own memory (user-pointer draws),
// immediate-mode vertices between Begin and End, and the clear. Each first
// walks what was pushed before it, so the renderer sees the game's order.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "gpu/d3d_calls.h"
#include "gpu/d3d_device.h"
#include "gpu/host_limits.h"
#include "gpu/immediate.h"
#include "gpu/push_buffer.h"
#include "host/log.h"
#include "kernel/memory.h"
#include "runtime/override.h"

namespace gpu {
namespace {

using call::Arg;
using call::CheckRange;
using call::Return;

constexpr uint32_t kImmediateOpen = 0x800;
constexpr uint32_t kImmediateBits = 0x1800;
constexpr uint32_t kStateFlags = 0x0008;  // device word the game tests for an open Begin

std::atomic<uint32_t> g_index_logs{0}, g_vertex_logs{0}, g_rect_logs{0};

void WalkToPut() { WalkPushBuffer(kernel::ReadGuest32(device::Address + device::Put)); }

// The guest's u16 indices as a host pointer; null (with a counted line)
// when they are not guest memory.
const uint16_t* GuestIndices(uint32_t address, uint32_t count) {
  if (!CheckRange(g_index_logs, address, 2ull * count, "index list")) return nullptr;
  return reinterpret_cast<const uint16_t*>(kernel::GuestBase + address);
}

// A user-pointer draw: the vertex data must be guest memory for every
// vertex the draw reads.
void UserDraw(uint32_t primitive, uint32_t count, uint32_t indexAddress, uint32_t data, uint32_t stride) {
  if (count == 0 || stride == 0) return;
  const uint16_t* indices = nullptr;
  uint64_t vertices = count;
  if (indexAddress != 0) {
    indices = GuestIndices(indexAddress, count);
    if (!indices) return;
    vertices = uint64_t(*std::max_element(indices, indices + count)) + 1;
  }
  if (!CheckRange(g_vertex_logs, data, vertices * stride, "user-pointer vertex data")) return;
  DrawUserVertices(primitive, count, kernel::GuestBase + data, stride, indices);
}

}  // namespace
}  // namespace gpu

using namespace gpu;

// D3DDevice_DrawVertices(primitive, start vertex, vertex count).
VARNIX_OVERRIDE(sub_FFFF0018) {
  const uint32_t primitive = Arg(ctx, 0), start = Arg(ctx, 1), count = Arg(ctx, 2);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkToPut();
    CopyDeferredStates();
    if (CurrentBackend && count != 0) CurrentBackend->Draw(CurrentDrawState, primitive, start, count, nullptr);
  }
  Return(ctx, 0, 16);
}

// D3DDevice_DrawIndexedVertices(primitive, index count, indices or 0).
VARNIX_OVERRIDE(sub_FFFF0017) {
  const uint32_t primitive = Arg(ctx, 0), count = Arg(ctx, 1), address = Arg(ctx, 2);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkToPut();
    CopyDeferredStates();
    const uint16_t* indices = address ? GuestIndices(address, count) : nullptr;
    if (CurrentBackend && count != 0 && (address == 0 || indices))
      CurrentBackend->Draw(CurrentDrawState, primitive, 0, count, indices);
  }
  Return(ctx, 0, 16);
}

// D3DDevice_DrawVerticesUP(primitive, vertex count, vertex data, stride).
VARNIX_OVERRIDE(sub_FFFF0019) {
  const uint32_t primitive = Arg(ctx, 0), count = Arg(ctx, 1), data = Arg(ctx, 2), stride = Arg(ctx, 3);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkToPut();
    UserDraw(primitive, count, 0, data, stride);
  }
  Return(ctx, 0, 20);
}

// D3DDevice_DrawIndexedVerticesUP(primitive, index count, indices, vertex data, stride).
VARNIX_OVERRIDE(sub_FFFFFE0C) {
  const uint32_t primitive = Arg(ctx, 0), count = Arg(ctx, 1), indices = Arg(ctx, 2), data = Arg(ctx, 3),
                 stride = Arg(ctx, 4);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkToPut();
    if (indices != 0) UserDraw(primitive, count, indices, data, stride);
  }
  Return(ctx, 0, 24);
}

// D3DDevice_Clear(rectangle count, rectangles, flags, colour, z, stencil).
VARNIX_OVERRIDE(sub_004B9A40) {
  const uint32_t rects = Arg(ctx, 1), flags = Arg(ctx, 2), color = Arg(ctx, 3);
  // Bounded before the list is checked or copied for the render thread.
  const uint32_t count = rects ? BoundGuestRectCount(Arg(ctx, 0), RectUse::Clear) : Arg(ctx, 0);
  const float z = call::FloatArg(ctx, 4);
  const uint32_t stencil = Arg(ctx, 5);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    const bool whole = count == 0 || rects == 0;
    if (CurrentBackend && (whole || CheckRange(g_rect_logs, rects, 16ull * count, "clear rectangles"))) {
      const Rect* list = whole ? nullptr : reinterpret_cast<const Rect*>(kernel::GuestBase + rects);
      CurrentBackend->Clear(CurrentDrawState, whole ? 0 : count, list, flags, color, z, stencil);
    }
  }
  Return(ctx, 0, 28);
}

// D3DDevice_Begin(primitive).
VARNIX_OVERRIDE(sub_FFFF000F) {
  const uint32_t primitive = Arg(ctx, 0);
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkToPut();
    BeginImmediate(primitive);
    const uint32_t at = device::Address + kStateFlags;
    kernel::WriteGuest32(at, kernel::ReadGuest32(at) | kImmediateOpen);
  }
  Return(ctx, 0, 8);
}

// D3DDevice_End(): draws the vertices pushed since Begin.
VARNIX_OVERRIDE(sub_FFFF001B) {
  {
    std::lock_guard<GraphicsMutex> lock(D3DMutex);
    WalkToPut();
    DrawImmediate();
    const uint32_t at = device::Address + kStateFlags;
    kernel::WriteGuest32(at, kernel::ReadGuest32(at) & ~kImmediateBits);
  }
  Return(ctx, 0, 4);
}
