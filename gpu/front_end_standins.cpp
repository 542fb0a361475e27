// Stand-ins; see front_end_standins.h.
#include "gpu/front_end_standins.h"

#include "gpu/d3d_device.h"
#include "gpu/draw_state.h"

namespace gpu {

// A zero target keeps the current colour target, whereas the depth surface is replaced on every
// call.
void SetRenderTargetCore(uint32_t target, uint32_t depth) {
  if (target != 0) CurrentDrawState.target = SurfaceRefOf(target);
  CurrentDrawState.depthSurface = SurfaceRefOf(depth);
}

}  // namespace gpu
