#include "gpu/draw_state.h"

namespace gpu {

DrawState CurrentDrawState;
uint64_t DirtyBlocks[2] = {};
uint8_t DirtyTracking = 0;

DrawState* GetCurrentDrawState() { return &CurrentDrawState; }

void MarkRegisterWrite(DrawState& state, uint32_t method, uint32_t value) {
  method &= 0x1FFC;
  state.kelvin[method / 4] = value;
  DirtyBlocks[method >> 12] |= uint64_t{1} << ((method >> 6) & 63);
}

}  // namespace gpu
