#pragma once
// What the renderer's tests under Wine share: a colour comparison with a
// little tolerance per channel and a draw state whose viewport is the whole
// target.
#include <cstdint>

#include "gpu/backend.h"
#include "gpu/draw_state.h"

namespace d3d11frame {

constexpr uint32_t kColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;

inline bool Near(uint32_t a, uint32_t b, int tolerance = 2) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > tolerance || -d > tolerance) return false;
  }
  return true;
}

// A clear without rectangles clears the viewport: the whole target here.
inline gpu::DrawState& StateFor(const gpu::SurfaceRef& target, const gpu::SurfaceRef& depth = {}) {
  static gpu::DrawState state;
  state = gpu::DrawState();
  state.target = target;
  state.depthSurface = depth;
  const uint32_t size = target.size ? target.size : depth.size;
  state.viewport = {0, 0, (size & 0xFFF) + 1, ((size >> 12) & 0xFFF) + 1, 0, 1};
  return state;
}

}  // namespace d3d11frame
