// Stand-ins; see front_end_standins.h. The walker runs no commands yet, so a
// walk only moves its position; the formats know only the codes the device
// asks for by name.
#include "gpu/front_end_standins.h"

#include "gpu/d3d_device.h"
#include "gpu/draw_state.h"

namespace gpu {

namespace {
uint32_t g_walk_position = 0;
uint32_t g_method_counters[2048] = {};
}  // namespace

void WalkPushBuffer(uint32_t end) {
  if (g_walk_position != 0 && end != 0) g_walk_position = end;
}

void SetWalkPosition(uint32_t address) { g_walk_position = address; }

const uint32_t* MethodCounters() { return g_method_counters; }

void SetRenderTargetCore(uint32_t target, uint32_t depth) {
  if (target != 0) CurrentDrawState.target = SurfaceRefOf(target);
  CurrentDrawState.depthSurface = SurfaceRefOf(depth);
}

uint32_t LinearTargetFormat(uint32_t code) {
  switch (code) {
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    case 0x00: return 0x1E;
    default: return code;
  }
}

uint32_t LinearDepthFormat(uint32_t code) {
  if (code >= 0x2A && code <= 0x2D) return code + 4;
  if (code >= 0x2E && code <= 0x31) return code;
  return 0x2E;
}

}  // namespace gpu
