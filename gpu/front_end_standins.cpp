// Stand-ins; see front_end_standins.h. The walker runs no commands yet, so a
// walk only moves its position.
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

}  // namespace gpu
