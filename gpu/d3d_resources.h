#pragma once
// Binding guest resources by their header addresses while keeping the
// internal reference counts in each header's Common word, which the game's
// own code reads to know what the GPU may still use.
#include <cstdint>

#include "runtime/x86.h"

namespace gpu {

// Set by D3D_SetCopyScale; scales copies out of the swap chain.
struct CopyScaleState {
  float x = 1.0f, y = 1.0f;
};
extern CopyScaleState CopyScale;

// Binds a colour target and a depth surface in the device block and the
// draw state: the new ones gain an internal reference, the old ones are
// released through the game's release function on ctx.
void SetRenderTargetCore(X86Context& ctx, uint32_t target, uint32_t depth);

}  // namespace gpu
