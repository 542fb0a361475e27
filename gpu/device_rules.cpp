/*
 * Holds rules that work without any platform call. Two functions rewrite the draw state and mark
 * what changed; the rest turn a format, rate, time or size word into a number from their arguments
 * alone.
 */
#include "gpu/device_rules.h"

#include <algorithm>
#include <iterator>

namespace gpu {

void ResetDrawStateForDevice(DrawState& state) {
  state = DrawState{};
  state.viewport = {0, 0, 640, 480, 0.0f, 1.0f};
  state.depthScale = 16777215.0f;
  // These flags live outside the state, so assigning a fresh DrawState does not touch them; they
  // are set separately so that everything counts as changed.
  DirtyBlocks[0] = DirtyBlocks[1] = ~uint64_t(0);
  DirtyTracking = 1;
  StateTracking = 1;
  std::fill(std::begin(DirtyStateBlocks), std::end(DirtyStateBlocks), ~uint64_t(0));
}

void WriteViewportConstants(DrawState& state) {
  const DrawState::Viewport& v = state.viewport;
  const float halfWidth = float(v.width) / 2, halfHeight = float(v.height) / 2;
  float* c58 = state.constants[58];
  float* c59 = state.constants[59];
  c58[0] = halfWidth;
  // Clip y points up while rows count down, hence the minus: height 480 gives -240 here and 240 in
  // c59.
  c58[1] = -halfHeight;
  c58[2] = (v.maxZ - v.minZ) * state.depthScale;
  c58[3] = 0;
  c59[0] = float(v.x) + state.screenOffset.x + halfWidth;
  c59[1] = float(v.y) + state.screenOffset.y + halfHeight;
  c59[2] = v.minZ * state.depthScale;
  c59[3] = 0;
  MarkStateWrite(state, c58, 32);
}

float DepthScaleOf(uint32_t depthFormat) {
  return depthFormat == 0x2C || depthFormat == 0x30 ? 65535.0f : 16777215.0f;
}

float DepthScaleOfSurface(const SurfaceRef& depth) {
  return depth.header ? DepthScaleOf((depth.format >> 8) & 0xFF) : 16777215.0f;
}

uint32_t VerticalBlankRate(uint32_t fps_cap) {
  if (fps_cap == 0) return 240;
  if (fps_cap == 1) return 60;
  return std::clamp<uint32_t>(fps_cap, 20, 240);
}

RasterStatus RasterStatusAt(uint32_t height, uint64_t micros) {
  constexpr uint64_t kPeriod = 16667;
  const uint64_t lines = height + (45ull * height) / 480;
  const uint32_t line = uint32_t(((micros % kPeriod) * lines) / kPeriod);
  return line >= height ? RasterStatus{1, 0} : RasterStatus{0, line};
}

uint32_t SurfaceBytes(uint32_t size) {
  // 0x271DF000 gives 480 rows of 2560 bytes.
  return (((size >> 12) & 0xFFF) + 1) * ((size >> 24) * 64 + 64);
}

}  // namespace gpu
