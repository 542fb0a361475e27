#pragma once
// The platform-free rules of the Direct3D device overrides.
#include <cstdint>

#include "gpu/draw_state.h"

namespace gpu {

// The draw state as device creation leaves it: zeroed, viewport 640 x 480
// with depth 0..1, depth scale 16777215, every register block dirty and
// dirty tracking on.
void ResetDrawStateForDevice(DrawState& state);
// c[58] and c[59] from the viewport, the depth scale and the screen offset.
void WriteViewportConstants(DrawState& state);
// Largest depth value of a depth format: 65535 for the 16-bit ones.
float DepthScaleOf(uint32_t depthFormat);
// The same for a bound depth surface (by its header's format word); no
// surface counts as a 24-bit one.
float DepthScaleOfSurface(const SurfaceRef& depth);

uint32_t VerticalBlankRate(uint32_t fps_cap);

struct RasterStatus {
  uint32_t inVBlank;
  uint32_t scanLine;
};
// The raster position of a display `height` lines high at a time in
// microseconds, for a 60 Hz display with 45 blank lines per 480.
RasterStatus RasterStatusAt(uint32_t height, uint64_t micros);

// The bytes of a surface by its size word: height x pitch.
uint32_t SurfaceBytes(uint32_t size);

}  // namespace gpu
