#include "gpu/draw_state.h"

namespace gpu {

DrawState CurrentDrawState;
uint64_t DirtyBlocks[2] = {};
uint8_t DirtyTracking = 0;

DrawState* GetCurrentDrawState() { return &CurrentDrawState; }

}  // namespace gpu
